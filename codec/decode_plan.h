// Reading a peer's record into a local record.
//
// A DecodePlan pairs one local record type with one wire record description
// (a description received on the stream, or the built-in description of a
// description record). It has one entry per wire field, in wire field order:
// matched entries name the local field (same name, byte for byte, and a wire
// type compatible with the local kind) and how to read into it; the others
// carry the skip rule for the wire field's type. A plan is built once per
// stream and pair, entered in the table before its entries are worked out (so
// a record that contains itself finds its own plan), and reused for every
// later value.
//
// Reading follows the local types, which are fixed at compile time, so the
// recursion of reading (and of planning) is bounded by the nesting of local
// types; wire-side nesting is handled by the skipping rules.
//
// Ownership: plans live in the decoder's state; a failed planning is undone by
// the caller through the decoder's undo log. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/description_records.h"
#include "codec/flat_records.h"
#include "codec/type_id_hash.h"
#include "codec/type_info.h"

namespace velmorin::codec {

struct DecoderState;
struct DecodePlan;
struct SkipRule;

// How to read one wire value into one local value.
struct LocalReader {
  Kind kind = Kind::kBool;            // of `type`, kept at hand
  const TypeInfo* type = nullptr;     // the local type read into
  const DecodePlan* plan = nullptr;   // kRecord
  const LocalReader* elem = nullptr;  // kList, kOptional
};

// One wire field of a plan.
struct DecodeEntry {
  std::string_view name;                // the wire field's name
  const FieldInfo* field = nullptr;     // the local field; null when skipped
  const LocalReader* reader = nullptr;  // matched
  const SkipRule* skip = nullptr;       // skipped
};

struct DecodePlan {
  const TypeInfo* local = nullptr;
  TypeId wire = 0;
  std::vector<DecodeEntry> entries;
  std::size_t matched = 0;
  std::size_t local_sent_fields = 0;  // fields of the local record that travel
  const LocalReader* top = nullptr;   // a plan for a top-level value that is not a record
  // Set when every entry reads or skips by a fixed rule that stores nothing
  // able to fail (a text, a byte string, a boolean, a 64-bit number, or a
  // flat skip rule): a value read and not kept may then be passed over by
  // PassFlatRecords with `flat`, with the same outcome.
  bool is_flat = false;
  std::vector<FlatField> flat;
  std::vector<std::unique_ptr<LocalReader>> readers;  // storage of this plan's readers
};

// The plans of one stream, keyed by (local type, wire identifier).
struct DecodePlanKey {
  const TypeInfo* local;
  TypeId wire;
  friend bool operator==(const DecodePlanKey&, const DecodePlanKey&) = default;
};
struct DecodePlanKeyHash {
  std::size_t operator()(const DecodePlanKey& k) const {
    return std::hash<const void*>()(k.local) * 31 + TypeIdHash()(k.wire);
  }
};
using DecodePlanTable =
    std::unordered_map<DecodePlanKey, std::unique_ptr<DecodePlan>, DecodePlanKeyHash>;

// The plan for reading wire record `wire` into local record `local`, built on
// first use. Fails with the planning texts ("unknown type id or corrupted
// data", "type mismatch in decoder: ...", "empty name for remote field ...",
// "wrong type (...) for received field ...", and those of skip rule making).
bool GetDecodePlan(DecoderState& state, const TypeInfo& local, TypeId wire,
                   const DecodePlan*& plan);

// The plan for a top-level value of wire type `wire` read into `local`, which
// is not a record: "decoding into local type ..., received remote type ..."
// when they are not compatible.
bool GetValuePlan(DecoderState& state, const TypeInfo& local, TypeId wire, const DecodePlan*& plan);

// Reads one record value by `plan` into `record`: field deltas up to the
// terminator or the end of the message.
bool DecodeRecord(DecoderState& state, const DecodePlan& plan, void* record);

// Reads one value by `reader` into `value`; `name` is the wire field's name
// for the overflow text ("value for \"Name\" out of range").
bool ReadLocalValue(DecoderState& state, const LocalReader& reader, void* value,
                    std::string_view name);

}  // namespace velmorin::codec
