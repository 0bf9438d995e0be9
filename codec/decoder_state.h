// The state of one incoming value stream, shared by the pieces of the
// decoder: the current message, the descriptions received, the decoding and
// skipping plans, the error of the call in progress, and the undo log.
//
// Undo log: every description, plan and remembered rule added during a call
// is logged. A call that has to wait for input undoes everything it added (the
// source is rewound and the call is repeated later); a planning step that
// fails undoes what it added (a plan that failed is never kept, nor anything
// made on the way that could refer to it). The log is emptied at the end of
// every call, so it costs O(added), never O(table).
//
// Internal to the decoder; not thread-safe (owned by one StreamDecoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/byte_io.h"
#include "codec/decode_plan.h"
#include "codec/decoder_limits.h"
#include "codec/description_records.h"
#include "codec/error.h"
#include "codec/message_reader.h"
#include "codec/skip_plan.h"
#include "codec/type_registry.h"
#include "codec/value_walker.h"

namespace velmorin::codec {

struct DecoderState {
  DecoderState(ByteSource& source, TypeRegistry& registry, const DecoderLimits& limits = {});

  const DecoderLimits limits;
  ByteSource& source;
  TypeRegistry& registry;
  MessageReader message;

  // The call in progress.
  Error error;                    // its first failure
  bool pending = false;           // it ran out of input that may still come
  bool took_description = false;  // it has taken in a description
  int local_depth = 0;            // nesting of local values being read or planned

  // A walk that reports (velmorin dump): who hears of messages, identifiers
  // and descriptions as ReadTypeId takes them in, and the stream offset of
  // the item read last, which is where a failure is shown. Null otherwise.
  ValueVisitor* observer = nullptr;
  std::uint64_t item_offset = 0;

  // A description received on the stream: the process's shared copy, or the
  // stream's own when the shared store had no room for it.
  struct ReceivedDescription {
    const TypeDescription* description = nullptr;
    std::unique_ptr<const TypeDescription> own;
  };
  std::unordered_map<TypeId, ReceivedDescription, TypeIdHash> received;
  // Keeps `description` as the one received for `id`.
  void KeepReceived(TypeId id, TypeDescription description);
  // Knows `description`, which outlives the state, as received for `id`.
  void KnowReceived(TypeId id, const TypeDescription& description) {
    received.emplace(id, ReceivedDescription{&description, nullptr});
  }
  DecodePlanTable decode_plans;
  SkipTables skip;

  struct UndoEntry {
    enum class Kind : std::uint8_t {
      kDescription,
      kDecodePlan,
      kSkipRecord,
      kSkipValue,
      kRemembered,
    };
    Kind kind;
    TypeId id;
    const TypeInfo* local;
  };
  struct UndoMark {
    std::size_t log;
    std::size_t rules;
  };
  std::vector<UndoEntry> undo;

  // Where a call that runs out of input resumes when it is repeated: right
  // after the last description message it took in whole ahead of its value.
  // What it took in up to there is kept, so a peer that sends its
  // descriptions in many small pieces costs each description one reading,
  // not one per piece; the repeated call behaves as one call that had waited.
  struct Checkpoint {
    bool set = false;
    std::uint64_t position = 0;
    UndoMark mark{};
  };
  Checkpoint checkpoint;
  bool resume_took_description = false;  // the call is repeated after a checkpoint

  // Records the first failure of the call and returns false.
  bool Fail(Error e) {
    if (!error) error = std::move(e);
    return false;
  }
  bool Fail(std::string_view codec_text) { return Fail(CodecError(codec_text)); }
  // Notes that the call needs bytes that have not arrived; returns false.
  bool NeedInput() {
    pending = true;
    return false;
  }
  // An unsigned number of the current message; a failure is the call's.
  bool ReadNumber(std::uint64_t& value) {
    Error e;
    if (message.ReadUnsigned(value, e)) return true;
    return Fail(std::move(e));
  }
  // Takes a status of the message reader: false unless kOk.
  bool Check(ReadStatus status, Error& e) {
    if (status == ReadStatus::kOk) return true;
    if (status == ReadStatus::kPending) return NeedInput();
    return Fail(std::move(e));
  }

  const TypeDescription* Received(TypeId id) const {
    auto it = received.find(id);
    return it == received.end() ? nullptr : it->second.description;
  }

  UndoMark Mark() const { return {undo.size(), skip.rules.size()}; }
  void Log(UndoEntry::Kind kind, TypeId id, const TypeInfo* local = nullptr) {
    undo.push_back({kind, id, local});
  }
  // Removes everything added since `mark`, newest first.
  void UndoTo(UndoMark mark);
};

// The plan that reads a description (the local TypeDescription from the
// built-in id 16), made once and shared by every stream; null if it cannot be
// made.
const DecodePlan* SharedDescriptionPlan();

// Takes in the descriptions ahead of a value and reads the value's type
// identifier, reading messages as needed. At the top level (`inside_value`
// false) bytes after a description fail with "extra data in buffer"; inside
// an interface value they are the length of the next unit, read and dropped.
bool ReadTypeId(DecoderState& state, bool inside_value, TypeId& id);

// Receives the description of type `id` from the rest of the current message.
bool ReceiveDescription(DecoderState& state, TypeId id);

// Passes over one value by `rule` like ApplySkipRule, reporting each item to
// `state.observer` as a value of `role` at `depth`.
bool WalkSkipRule(DecoderState& state, const SkipRule& rule, WalkItem::Role role,
                  std::uint64_t depth);

}  // namespace velmorin::codec
