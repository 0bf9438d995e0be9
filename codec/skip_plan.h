// Passing over values that have no place on the local side: fields of a
// peer's record that the local record lacks, and whole values the caller
// drops.
//
// A SkipRule says how to find the end of one value of one wire type; a
// SkipPlan is the rule set of a record type (one rule per wire field). Rules
// are made from the descriptions received on the stream and kept for the
// stream's life: record plans in a table keyed by the wire identifier, rules
// of the other composite types (arrays, lists, maps) remembered per identifier
// as well, so that making costs time and memory linear in the descriptions
// even for types that refer to each other many times over.
//
// Nesting: rule making fails with "invalid nesting depth" when it goes past
// level DecoderLimits::skip_nesting, by default 10,000 (the type of the skipped field or value is
// level 1; a record is a level above its fields; a type whose rule already exists counts as one
// level, or, when it is a remembered array, list or map rule, as the levels it
// had when it was made). Applying a rule never recurses on the thread's
// stack: it keeps its own stack on the heap, so a self-referential type may
// nest as deep as a message is long. A list or array of records whose fields
// all have fixed rules (a flat plan: numbers and length-prefixed bytes) is
// passed over in runs by PassFlatRecords, which stops in front of any record
// that would fail and leaves it to the general rules and their texts.
//
// Ownership: rules live in the decoder's state (SkipTables); a failed making
// is undone by the caller through the decoder's undo log. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "codec/description_records.h"
#include "codec/flat_records.h"
#include "codec/type_id_hash.h"

namespace velmorin::codec {

struct DecoderState;
struct SkipPlan;

// How to pass over one value of one wire type.
struct SkipRule {
  enum class Op : std::uint8_t {
    kUnsigned,     // bool, int, uint, float
    kTwoUnsigned,  // complex
    kBytes,        // byte string, text
    kSelfEncoded,  // a self-encoding type's bytes
    kInterface,    // interface value
    kArray,
    kList,
    kMap,
    kRecord,
  };
  Op op = Op::kUnsigned;
  TypeId id = 0;                     // the wire type it passes over
  std::int64_t length = 0;           // kArray: the described length
  const SkipRule* elem = nullptr;    // kArray, kList, kMap
  const SkipRule* key = nullptr;     // kMap
  const SkipPlan* record = nullptr;  // kRecord
};

// The rules of a record type's fields, in wire field order.
struct SkipPlan {
  SkipRule rule;  // the kRecord rule that refers to this plan
  std::vector<const SkipRule*> fields;
  // The received description the plan was made from (for the field names a
  // walk reports); it lives as long as the plan.
  const StructDescription* description = nullptr;
  // Set when every field's rule is a fixed one (numbers, length-prefixed
  // bytes): `flat` then holds them, and runs of such records are passed over
  // by PassFlatRecords.
  bool is_flat = false;
  std::vector<FlatField> flat;
};

// The fixed rule of `rule` for a flat record; false when it has none.
bool FlatFieldOf(const SkipRule& rule, FlatField& field);

// The skipping state of one stream.
struct SkipTables {
  // A remembered array, list or map rule and the levels it spans.
  struct Remembered {
    const SkipRule* rule;
    int height;
  };

  std::unordered_map<TypeId, std::unique_ptr<SkipPlan>, TypeIdHash> records;  // built or under way
  std::unordered_map<TypeId, const SkipRule*, TypeIdHash> values;  // whole top-level values
  std::unordered_map<TypeId, Remembered, TypeIdHash> remembered;
  std::vector<std::unique_ptr<SkipRule>> rules;  // storage of the array, list and map rules

  // Scratch space of rule making and applying, kept to avoid reallocation.
  struct MakeFrame {
    TypeId id;
    int level;
    SkipRule* rule;  // array, list or map rule being made
    SkipPlan* plan;  // or record plan being made
    const TypeDescription* description;
    std::uint32_t next;  // next child to make
    std::uint32_t children;
    int height;  // tallest child so far
  };
  struct ApplyFrame {
    // Null for the frame below a list, array or map frame that keeps its
    // element or entry count for the error text.
    const SkipRule* rule;
    // record: current field number; list, array: elements left; map: entries
    // left * 2, plus 1 while the entry's element is still due.
    std::uint64_t state;
  };
  std::vector<MakeFrame> make_stack;
  std::unordered_map<TypeId, SkipRule*, TypeIdHash> in_making;  // empty between makings
  std::vector<ApplyFrame> apply_stack;

  SkipTables();
  ~SkipTables();
  SkipTables(const SkipTables&) = delete;
  SkipTables& operator=(const SkipTables&) = delete;
};

// Makes (or finds) the rule for a value of wire type `id` whose type sits at
// `level` (1 for a skipped field or a whole value). With `as_record` the
// record plan of `id` is made even if another member of its description
// comes first, and `level` is that of the record itself (0 when SkipValue
// drops a record, so that its fields are level 1). On failure the error is set
// in `state`; what the failed making added is left for the caller to undo.
bool MakeSkipRule(DecoderState& state, TypeId id, int level, bool as_record, const SkipRule*& rule);

// Passes over one value by `rule` at the current position of the stream
// (the value walker's walk that reports nothing; see codec/value_walker.h).
bool ApplySkipRule(DecoderState& state, const SkipRule& rule);

}  // namespace velmorin::codec
