// The records that describe types on the wire. A writer sends one
// TypeDescription per type it uses, once per stream; a reader keeps what it
// receives and matches values against it. They are ordinary records, declared
// to the codec like any other, and have the fixed identifiers 16 to 24.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/type_info.h"

namespace velmorin::codec {

// Identifier of a type on the wire: built-in kinds 1..8, the description
// records 16..24, the program's own types from 64 up.
using TypeId = std::int32_t;

// The numbers are the wire format itself: a description of a list of texts carries Elem 6, so a
// changed value here would misread what peers send. None of them is 0, which leaves 0 as the unset
// default in the records below.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// SharedDescriptionPlan pairs this identifier with the local TypeDescription, so descriptions can
// be read before the stream has described anything.
inline constexpr TypeId kTypeDescriptionId = 16;
inline constexpr TypeId kArrayDescriptionId = 17;
inline constexpr TypeId kCommonDescriptionId = 18;
inline constexpr TypeId kSliceDescriptionId = 19;
inline constexpr TypeId kStructDescriptionId = 20;
inline constexpr TypeId kFieldDescriptionId = 21;
// The Field member of StructDescription is a list of records, which none of the kinds 1 to 8
// covers, so it needs an identifier of its own.
inline constexpr TypeId kFieldListId = 22;  // list of FieldDescription
inline constexpr TypeId kMapDescriptionId = 23;
inline constexpr TypeId kCustomDescriptionId = 24;
// ReceiveDescription refuses identifiers below this, so a peer cannot describe 25 to 63 either. A
// description is announced by the negated identifier: -64 makes ReadTypeId take in the description
// of 64, and a later 64 introduces a value of that type.
inline constexpr TypeId kFirstUserId = 64;

// The decoder files a received description under the identifier announced ahead of it, not under
// the Id held here.
struct CommonDescription {
  std::string Name;
  TypeId Id = 0;
  friend bool operator==(const CommonDescription&, const CommonDescription&) = default;
};

// Elem refers to the element type by identifier instead of nesting its description, so
// descriptions stay flat and a type can refer to itself. Len is signed, so the type alone does not
// rule out a negative length.
struct ArrayDescription {
  CommonDescription Common;
  TypeId Elem = 0;
  std::int64_t Len = 0;
  friend bool operator==(const ArrayDescription&, const ArrayDescription&) = default;
};

struct SliceDescription {
  CommonDescription Common;
  TypeId Elem = 0;
  friend bool operator==(const SliceDescription&, const SliceDescription&) = default;
};

struct FieldDescription {
  std::string Name;
  TypeId Id = 0;
  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

// The order of Field carries meaning: a decode plan has one entry per wire field in this order,
// and equality compares the lists in order too.
struct StructDescription {
  CommonDescription Common;
  std::vector<FieldDescription> Field;
  friend bool operator==(const StructDescription&, const StructDescription&) = default;
};

// A map from text to signed integer has Key 6 and Elem 2.
struct MapDescription {
  CommonDescription Common;
  TypeId Key = 0;
  TypeId Elem = 0;
  friend bool operator==(const MapDescription&, const MapDescription&) = default;
};

struct CustomDescription {
  CommonDescription Common;
  friend bool operator==(const CustomDescription&, const CustomDescription&) = default;
};

// Exactly one member is present in a description this program writes; a
// received one may hold any number of them.
struct TypeDescription {
  std::optional<ArrayDescription> Array;
  std::optional<SliceDescription> List;
  std::optional<StructDescription> Record;
  std::optional<MapDescription> Map;
  // These three share one record type, so only which member is present tells the encodings apart.
  std::optional<CustomDescription> SelfEncoded;
  std::optional<CustomDescription> BytesEncoded;
  std::optional<CustomDescription> TextEncoded;
  // An absent member equals only an absent one; a present member holding nothing but defaults is
  // different.
  friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

// The unnamed Tag argument only selects the overload. Plans match fields by name byte for byte, so
// the quoted strings matter to a peer, not the C++ member names.
constexpr auto DescribeRecord(Tag<CommonDescription>) {
  return Record<CommonDescription>("codec", "CommonDescription",
                                   Field<&CommonDescription::Name>("Name"),
                                   Field<&CommonDescription::Id>("Id"));
}
constexpr auto DescribeRecord(Tag<ArrayDescription>) {
  return Record<ArrayDescription>(
      "codec", "ArrayDescription", Field<&ArrayDescription::Common>("Common"),
      Field<&ArrayDescription::Elem>("Elem"), Field<&ArrayDescription::Len>("Len"));
}
constexpr auto DescribeRecord(Tag<SliceDescription>) {
  return Record<SliceDescription>("codec", "SliceDescription",
                                  Field<&SliceDescription::Common>("Common"),
                                  Field<&SliceDescription::Elem>("Elem"));
}
constexpr auto DescribeRecord(Tag<FieldDescription>) {
  return Record<FieldDescription>("codec", "FieldDescription",
                                  Field<&FieldDescription::Name>("Name"),
                                  Field<&FieldDescription::Id>("Id"));
}
constexpr auto DescribeRecord(Tag<StructDescription>) {
  return Record<StructDescription>("codec", "StructDescription",
                                   Field<&StructDescription::Common>("Common"),
                                   Field<&StructDescription::Field>("Field"));
}
constexpr auto DescribeRecord(Tag<MapDescription>) {
  return Record<MapDescription>("codec", "MapDescription", Field<&MapDescription::Common>("Common"),
                                Field<&MapDescription::Key>("Key"),
                                Field<&MapDescription::Elem>("Elem"));
}
constexpr auto DescribeRecord(Tag<CustomDescription>) {
  return Record<CustomDescription>("codec", "CustomDescription",
                                   Field<&CustomDescription::Common>("Common"));
}
// Fields travel as deltas between field numbers, so the order listed here matters as much as the
// names.
constexpr auto DescribeRecord(Tag<TypeDescription>) {
  return Record<TypeDescription>(
      "codec", "TypeDescription", Field<&TypeDescription::Array>("Array"),
      Field<&TypeDescription::List>("List"), Field<&TypeDescription::Record>("Record"),
      Field<&TypeDescription::Map>("Map"), Field<&TypeDescription::SelfEncoded>("SelfEncoded"),
      Field<&TypeDescription::BytesEncoded>("BytesEncoded"),
      Field<&TypeDescription::TextEncoded>("TextEncoded"));
}

}  // namespace velmorin::codec
