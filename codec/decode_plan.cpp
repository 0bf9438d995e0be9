#include "codec/decode_plan.h"
#include "codec/error_texts.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "codec/decoder_state.h"
#include "codec/skip_plan.h"
#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

bool IsBuiltinNonRecord(TypeId id) {
  return (id >= kBoolId && id <= kInterfaceId) || id == kFieldListId;
}

const FieldInfo* FindLocalField(const TypeInfo& record, std::string_view name) {
  for (const FieldInfo& f : record.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A local type met while one field's type is checked, with the wire type it
// was met with: met again, it must meet the same wire type.
struct Meeting {
  const TypeInfo* local;
  TypeId wire;
};

// Whether a wire type can be read into a local kind.
bool Compatible(const DecoderState& state, const TypeInfo& declared, TypeId wire,
                std::vector<Meeting>& met) {
  const TypeInfo& local = FollowReferences(declared);
  const TypeDescription* d = state.Received(wire);
  // No local type encodes itself, so none reads a self-encoded wire type.
  if (d != nullptr && (d->SelfEncoded || d->BytesEncoded || d->TextEncoded)) return false;
  for (const Meeting& m : met) {
    if (m.local == &local) return m.wire == wire;
  }
  met.push_back({&local, wire});
  switch (local.kind) {
    case Kind::kBool:
      return wire == kBoolId;
    case Kind::kInt:
      return wire == kIntId;
    case Kind::kUint:
      return wire == kUintId;
    case Kind::kFloat:
      return wire == kFloatId;
    case Kind::kString:
      return wire == kStringId;
    case Kind::kBytes:
      return wire == kBytesId;
    case Kind::kRecord:
      return true;  // the record's own plan checks the wire side
    case Kind::kList:
      if (wire == kFieldListId) return Compatible(state, local.elem(), kFieldDescriptionId, met);
      return d != nullptr && d->List && Compatible(state, local.elem(), d->List->Elem, met);
    default:
      // Complex numbers, interface values, fixed arrays and maps cannot be
      // declared as local types, so nothing is read into them.
      return false;
  }
}

TypeId ListElementId(const DecoderState& state, TypeId wire) {
  if (wire == kFieldListId) return kFieldDescriptionId;
  return state.Received(wire)->List->Elem;
}

// Builds the reader of wire type `wire` (already found compatible) into
// `local`, planning the records it reaches.
bool BuildReader(DecoderState& state, DecodePlan& plan, const TypeInfo& local, TypeId wire,
                 const LocalReader*& out) {
  LocalReader r;
  r.kind = local.kind;
  r.type = &local;
  switch (local.kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kBytes:
      break;
    case Kind::kRecord:
      if (!GetDecodePlan(state, local, wire, r.plan)) return false;
      break;
    case Kind::kList:
      if (!BuildReader(state, plan, local.elem(), ListElementId(state, wire), r.elem)) {
        return false;
      }
      break;
    case Kind::kOptional:
      if (!BuildReader(state, plan, local.elem(), wire, r.elem)) return false;
      break;
    default:
      return state.Fail(CodecError(texts::Concat({texts::kCannotDecodeInto, LocalTypeName(local)}),
                                   ErrorKind::kFailed));
  }
  out = plan.readers.emplace_back(std::make_unique<LocalReader>(r)).get();
  return true;
}

// Keeps count of nested local records being planned or read.
class LocalNesting {
 public:
  explicit LocalNesting(DecoderState& state) : state_(state) { ++state_.local_depth; }
  ~LocalNesting() { --state_.local_depth; }
  bool too_deep() const { return state_.local_depth > state_.limits.local_nesting; }

 private:
  DecoderState& state_;
};

// The wire type's name in the text of a top-level mismatch.
std::string WireTypeName(const DecoderState& state, TypeId wire) {
  if (wire < kFirstUserId) return state.registry.NameOf(wire);
  const TypeDescription* d = state.Received(wire);
  if (d == nullptr) return "<nil>";
  if (d->Array) return d->Array->Common.Name;
  if (d->Map) return d->Map->Common.Name;
  if (d->List) return d->List->Common.Name;
  if (d->Record) return d->Record->Common.Name;
  if (d->SelfEncoded) return d->SelfEncoded->Common.Name;
  if (d->BytesEncoded) return d->BytesEncoded->Common.Name;
  if (d->TextEncoded) return d->TextEncoded->Common.Name;
  return "<nil>";
}

Error OutOfRange(std::string_view name, bool element) {
  std::string text = "value for \"";
  if (element) text += "element of ";
  text.append(name).append("\" out of range");
  return Error::Of(ErrorKind::kBadData, std::move(text));
}

template <class T>
void Store(void* where, T value) {
  std::memcpy(where, &value, sizeof value);
}

bool ReadUnsignedInto(DecoderState& state, const TypeInfo& type, void* value, std::string_view name,
                      bool element) {
  std::uint64_t v;
  if (!state.ReadNumber(v)) return false;
  switch (type.bits) {
    case 8:
      if (v > 0xFF) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::uint8_t>(v));
      return true;
    case 16:
      if (v > 0xFFFF) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::uint16_t>(v));
      return true;
    case 32:
      if (v > 0xFFFFFFFF) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::uint32_t>(v));
      return true;
    default:
      Store(value, v);
      return true;
  }
}

bool ReadSignedInto(DecoderState& state, const TypeInfo& type, void* value, std::string_view name,
                    bool element) {
  std::uint64_t u;
  if (!state.ReadNumber(u)) return false;
  const std::int64_t v = UnsignedToSigned(u);
  switch (type.bits) {
    case 8:
      if (v < INT8_MIN || v > INT8_MAX) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::int8_t>(v));
      return true;
    case 16:
      if (v < INT16_MIN || v > INT16_MAX) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::int16_t>(v));
      return true;
    case 32:
      if (v < INT32_MIN || v > INT32_MAX) return state.Fail(OutOfRange(name, element));
      Store(value, static_cast<std::int32_t>(v));
      return true;
    default:
      Store(value, v);
      return true;
  }
}

bool ReadFloatInto(DecoderState& state, const TypeInfo& type, void* value, std::string_view name,
                   bool element) {
  std::uint64_t u;
  if (!state.ReadNumber(u)) return false;
  const double v = UnsignedToFloat(u);
  if (type.bits == 32) {
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return state.Fail(OutOfRange(name, element));
    Store(value, static_cast<float>(v));
  } else {
    Store(value, v);
  }
  return true;
}

// A text or byte string: its length must be 0 or more as a signed 64-bit
// number, fit the unread bytes and stay below 2^33.
bool ReadLengthPrefixed(DecoderState& state, const TypeInfo& type, void* value) {
  std::uint64_t n;
  if (!state.ReadNumber(n)) return false;
  if (n >= state.limits.value_length || n > state.message.unread()) {
    return state.Fail(texts::BadSliceLength(LocalTypeName(type), n));
  }
  const std::uint8_t* bytes = state.message.Consume(static_cast<std::size_t>(n));
  if (type.kind == Kind::kString) {
    static_cast<std::string*>(value)->assign(reinterpret_cast<const char*>(bytes),
                                             static_cast<std::size_t>(n));
  } else {
    static_cast<std::vector<std::uint8_t>*>(value)->assign(bytes, bytes + n);
  }
  return true;
}

bool ReadLocal(DecoderState& state, const LocalReader& reader, void* value, std::string_view name,
               bool element);

bool ReadList(DecoderState& state, const LocalReader& reader, void* value, std::string_view name) {
  std::uint64_t count;
  if (!state.ReadNumber(count)) return false;
  const TypeInfo& elem = reader.type->elem();
  const std::uint64_t size = std::max<std::size_t>(elem.size, 1);
  if ((count >> 63) != 0 || count > state.limits.list_bytes / size) {
    return state.Fail(texts::SliceTooBig(LocalTypeName(elem), count, size));
  }
  const ListOps& ops = reader.type->list;
  ops.clear(value);
  if (count == 0) return true;
  // Storage grows with the elements that really arrive: it starts at no more
  // than 10 MiB worth, nor more elements than unread bytes (each element
  // takes at least one).
  const std::uint64_t first = std::min<std::uint64_t>(
      {count, std::max<std::uint64_t>(state.limits.list_first_reserve / size, 1),
       state.message.unread()});
  ops.reserve(value, static_cast<std::size_t>(first));
  // Elements that are counted and not kept, and whose reading stores nothing
  // that could fail, are passed over in runs; the first one the run stops in
  // front of is read as usual, and fails with the reader's own text.
  const DecodePlan* flat = nullptr;
  if (ops.add_unkept != nullptr && reader.elem->kind == Kind::kRecord &&
      reader.elem->plan->is_flat && state.local_depth < state.limits.local_nesting) {
    flat = reader.elem->plan;
  }
  for (std::uint64_t i = 0; i < count;) {
    if (state.message.at_end()) {
      return state.Fail(texts::ListExceedsInput(count));
    }
    if (flat != nullptr) {
      const std::uint8_t* start = state.message.unread_data();
      const std::uint8_t* p = start;
      const std::uint64_t passed = PassFlatRecords(flat->flat, state.limits.value_length, count - i,
                                                   &p, start + state.message.unread());
      if (passed > 0) {
        state.message.Consume(static_cast<std::size_t>(p - start));
        ops.add_unkept(value, static_cast<std::size_t>(passed));
        i += passed;
        continue;
      }
    }
    if (!ReadLocal(state, *reader.elem, ops.append(value), name, true)) return false;
    ++i;
  }
  return true;
}

// The fixed rule by which an entry of a plan can be passed over with the
// outcome its reading has; false when reading it could fail where passing
// over does not (a narrow number's range, a nested record or list).
bool FlatEntry(const DecodeEntry& entry, FlatField& field) {
  if (entry.field == nullptr) return FlatFieldOf(*entry.skip, field);
  const LocalReader& r = *entry.reader;
  switch (r.kind) {
    case Kind::kString:
    case Kind::kBytes:
      field = FlatField::kLengthPrefixed;
      return true;
    case Kind::kBool:
      field = FlatField::kNumber;
      return true;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      field = FlatField::kNumber;
      return r.type->bits == 64;
    default:
      return false;
  }
}

void MarkFlat(DecodePlan& plan) {
  plan.flat.resize(plan.entries.size());
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (!FlatEntry(plan.entries[i], plan.flat[i])) {
      plan.flat.clear();
      return;
    }
  }
  plan.is_flat = true;
}

bool ReadLocal(DecoderState& state, const LocalReader& reader, void* value, std::string_view name,
               bool element) {
  switch (reader.kind) {
    case Kind::kBool: {
      std::uint64_t v;
      if (!state.ReadNumber(v)) return false;
      *static_cast<bool*>(value) = v != 0;
      return true;
    }
    case Kind::kUint:
      return ReadUnsignedInto(state, *reader.type, value, name, element);
    case Kind::kInt:
      return ReadSignedInto(state, *reader.type, value, name, element);
    case Kind::kFloat:
      return ReadFloatInto(state, *reader.type, value, name, element);
    case Kind::kString:
    case Kind::kBytes:
      return ReadLengthPrefixed(state, *reader.type, value);
    case Kind::kRecord:
      return DecodeRecord(state, *reader.plan, value);
    case Kind::kList:
      return ReadList(state, reader, value, name);
    case Kind::kOptional:
      // The member comes into being when its field occurs.
      return ReadLocal(state, *reader.elem, reader.type->optional.emplace(value), name, element);
    default:  // no reader is built for the other kinds
      return false;
  }
}

// Number of fields of a local record that travel.
std::size_t SentFieldCount(const TypeInfo& record) {
  return static_cast<std::size_t>(
      std::count_if(record.fields.begin(), record.fields.end(),
                    [](const FieldInfo& f) { return IsExportedName(f.name); }));
}

// The plan already made (or under way) for `local` and `wire`, or null.
const DecodePlan* FindPlan(const DecoderState& state, const TypeInfo& local, TypeId wire) {
  auto it = state.decode_plans.find({&local, wire});
  return it == state.decode_plans.end() ? nullptr : it->second.get();
}

// Enters an empty plan for `local` and `wire` in the table and the undo log.
DecodePlan& AddPlan(DecoderState& state, const TypeInfo& local, TypeId wire) {
  auto made = std::make_unique<DecodePlan>();
  DecodePlan& p = *made;
  p.local = &local;
  p.wire = wire;
  state.decode_plans.emplace(DecodePlanKey{&local, wire}, std::move(made));
  state.Log(DecoderState::UndoEntry::Kind::kDecodePlan, wire, &local);
  return p;
}

}  // namespace

bool GetDecodePlan(DecoderState& state, const TypeInfo& local, TypeId wire,
                   const DecodePlan*& plan) {
  if (const DecodePlan* found = FindPlan(state, local, wire)) {
    plan = found;  // built, or under way higher up
    return true;
  }
  const StructDescription* record = nullptr;
  if (wire < kFirstUserId) {
    const TypeDescription* builtin = TypeRegistry::BuiltinDescription(wire);
    if (builtin != nullptr && builtin->Record) {
      record = &*builtin->Record;
    } else if (!IsBuiltinNonRecord(wire)) {
      return state.Fail(texts::kUnknownTypeId);
    }
  } else {
    const TypeDescription* received = state.Received(wire);
    if (received == nullptr) return state.Fail(texts::kUnknownTypeId);
    if (received->Record) record = &*received->Record;
  }
  if (record == nullptr) {
    return state.Fail(
        texts::Concat({texts::kNotAStruct, LocalTypeName(local), "; got non-struct"}));
  }
  LocalNesting nesting(state);
  if (nesting.too_deep()) return state.Fail(texts::NestingTooDeep());

  DecodePlan& p = AddPlan(state, local, wire);
  p.local_sent_fields = SentFieldCount(local);

  std::vector<Meeting> met;
  p.entries.reserve(record->Field.size());
  for (const FieldDescription& field : record->Field) {
    if (field.Name.empty()) {
      return state.Fail(texts::Concat({texts::kEmptyFieldName, record->Common.Name}));
    }
    DecodeEntry entry;
    entry.name = field.Name;
    const FieldInfo* target =
        IsExportedName(field.Name) ? FindLocalField(local, field.Name) : nullptr;
    if (target != nullptr) {
      met.clear();
      if (!Compatible(state, target->type(), field.Id, met)) {
        return state.Fail(
            texts::Concat({texts::kWrongFieldType, LocalTypeName(FollowReferences(target->type())),
                           ") for received field ", record->Common.Name, ".", field.Name}));
      }
      if (!BuildReader(state, p, target->type(), field.Id, entry.reader)) return false;
      entry.field = target;
      ++p.matched;
    } else if (!MakeSkipRule(state, field.Id, 1, false, entry.skip)) {
      return false;
    }
    p.entries.push_back(entry);
  }
  MarkFlat(p);
  plan = &p;
  return true;
}

bool GetValuePlan(DecoderState& state, const TypeInfo& local, TypeId wire,
                  const DecodePlan*& plan) {
  if (const DecodePlan* found = FindPlan(state, local, wire)) {
    plan = found;
    return true;
  }
  std::vector<Meeting> met;
  if (!Compatible(state, local, wire, met)) {
    return state.Fail(texts::Concat({texts::kIncompatibleTopLevel, LocalTypeName(local),
                                     ", received remote type ", WireTypeName(state, wire)}));
  }
  DecodePlan& p = AddPlan(state, local, wire);
  if (!BuildReader(state, p, local, wire, p.top)) return false;
  plan = &p;
  return true;
}

bool DecodeRecord(DecoderState& state, const DecodePlan& plan, void* record) {
  LocalNesting nesting(state);
  if (nesting.too_deep()) return state.Fail(texts::NestingTooDeep());
  MessageReader& message = state.message;
  const auto count = static_cast<std::int64_t>(plan.entries.size());
  std::int64_t current = -1;
  while (!message.at_end()) {  // the end of the message ends the record
    std::uint64_t delta;
    if (!state.ReadNumber(delta)) return false;
    if (delta >> 63) return state.Fail(texts::kNegativeDelta);
    if (delta == 0) break;  // the terminator
    if (current >= count - static_cast<std::int64_t>(delta)) {
      return state.Fail(texts::kFieldOutOfBounds);
    }
    current += static_cast<std::int64_t>(delta);
    const DecodeEntry& entry = plan.entries[static_cast<std::size_t>(current)];
    if (entry.field != nullptr) {
      if (!ReadLocal(state, *entry.reader, entry.field->get(record), entry.name, false)) {
        return false;
      }
    } else if (!ApplySkipRule(state, *entry.skip)) {
      return false;
    }
  }
  return true;
}

bool ReadLocalValue(DecoderState& state, const LocalReader& reader, void* value,
                    std::string_view name) {
  return ReadLocal(state, reader, value, name, false);
}

}  // namespace velmorin::codec
