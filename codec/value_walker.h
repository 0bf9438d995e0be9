// The value walker: the one reader of values by the descriptions received on
// a stream. It passes over a value by the skip rules made from those
// descriptions and reports each item it reads to a visitor: its kind, its
// wire type, the field, element or entry it fills, its stream offset and its
// scalar value or length.
//
// Skipping is the walk that reports nothing (compiled without any call to a
// visitor, so it costs what skipping cost before); `velmorin dump` is a walk
// whose visitor prints. Both run inside the StreamDecoder, under its limits,
// with its error texts and its tables of descriptions and rules, so a walk
// accepts exactly the streams the decoder's SkipValue accepts and fails where
// it fails, with the same text. No walk recurses on the thread's stack: the
// walker keeps its own stack on the heap, so a type that contains itself may
// nest as deep as its message is long.
#pragma once

#include <cstdint>
#include <string_view>

#include "codec/byte_io.h"
#include "codec/description_records.h"

namespace velmorin::codec {

// One item read by the walker.
struct WalkItem {
  enum class Kind : std::uint8_t {
    kBool,
    kInt,
    kUint,
    kFloat,
    kComplex,
    kBytes,
    kString,
    kSelfEncoded,
    kInterface,
    kRecord,
    kList,
    kArray,
    kMap,
  };
  // What the item fills in the value around it.
  enum class Role : std::uint8_t {
    kValue,       // the top-level value (or the record a description is)
    kField,       // a record field: `field_name`, `position` is its wire number
    kElement,     // a list or array element: `position` is its index
    kKey,         // a map entry's key: `position` is the entry's index
    kMapElement,  // a map entry's element
  };

  Kind kind = Kind::kUint;
  Role role = Role::kValue;
  TypeId type = 0;              // the wire type it is read as
  std::uint64_t depth = 0;      // 0 for the top-level value, one more per level inside
  std::uint64_t offset = 0;     // stream offset of its first byte
  std::string_view field_name;  // kField
  std::uint64_t position = 0;
  // kBool, kUint: the number; kInt: the signed number's unsigned form;
  // kFloat, kComplex: the real part's unsigned form (UnsignedToFloat turns it
  // back); kList, kArray, kMap: the count as read; kBytes, kString,
  // kSelfEncoded: the length.
  std::uint64_t number = 0;
  std::uint64_t imag = 0;  // kComplex: the imaginary part's unsigned form
  Bytes bytes;             // kBytes, kString, kSelfEncoded; kInterface: the name
  TypeId concrete = 0;     // kInterface: the concrete type's identifier
  Bytes data;              // kInterface: the concrete value's bytes, not read
  std::uint64_t data_offset = 0;
};

// Receives what a walk reads. Every member does nothing by default.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  // A message of `length` payload bytes whose length prefix is at `offset`.
  virtual void Message(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
  // The type identifier at the head of a unit: negative for a description.
  virtual void Announced(TypeId /*id*/, std::uint64_t /*offset*/) {}
  // A description received and kept; `offset` is that of its record value.
  virtual void Description(TypeId /*id*/, const TypeDescription& /*d*/, std::uint64_t /*offset*/) {}
  virtual void Item(const WalkItem& /*item*/) {}
  // Asked right after Item reported a record, or a list, array or map with
  // elements: false passes over what it holds as skipping does (same checks,
  // same error texts, at skipping's speed), reporting neither its items nor
  // its Leave.
  virtual bool Descend(const WalkItem& /*item*/) { return true; }
  // Asked after a true Descend for a list or array: how many of its first
  // elements to pass over unreported (as skipping does); reporting goes on
  // from the element after them.
  virtual std::uint64_t PassFirst(const WalkItem& /*item*/) { return 0; }
  // The end of the record, list, array or map reported last and not yet ended.
  virtual void Leave(WalkItem::Kind /*kind*/) {}
};

// The outcome of walking one top-level value.
struct WalkResult {
  Error error;
  std::uint64_t error_offset = 0;  // the item that does not fit
  bool end_of_stream = false;      // no byte was left before a length prefix
  std::uint64_t trailing = 0;      // bytes after the value in its message (ignored)
  std::uint64_t offset = 0;        // stream offset after the call
};

// Walks the record value of a TypeDescription held in `payload` (the bytes
// after a description message's type identifier) by the built-in
// descriptions of the description records, reporting its items; `offset` is
// the stream offset of payload[0]. Used to show where each part of a
// description lies.
Error WalkDescriptionRecord(Bytes payload, std::uint64_t offset, ValueVisitor& visitor);

}  // namespace velmorin::codec
