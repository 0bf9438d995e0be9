#include "codec/decoder_state.h"
#include "codec/error_texts.h"
#include "codec/shared_descriptions.h"

#include "codec/wire_primitives.h"

namespace velmorin::codec {

DecoderState::DecoderState(ByteSource& source_in, TypeRegistry& registry_in,
                           const DecoderLimits& limits_in)
    : limits(limits_in), source(source_in), registry(registry_in), message(source_in, limits) {}

const DecodePlan* SharedDescriptionPlan() {
  // The plan that reads descriptions pairs the local TypeDescription with the
  // built-in description of id 16: nothing a peer sends goes into it, so it is
  // the same for every stream. It is made once for the process, at the first
  // description any stream receives (an idle connection never pays for it),
  // in a state of its own that is never read from and lives as long as the
  // process, since the plan's readers and rules are kept there. Once made it
  // is only read, so streams on any thread may share it.
  static const DecodePlan* const plan = [] {
    static MemorySource nothing{Bytes{}};
    static DecoderState* const maker = new DecoderState(nothing, TypeRegistry::Process());
    const DecodePlan* made = nullptr;
    if (!GetDecodePlan(*maker, TypeOf<TypeDescription>(), kTypeDescriptionId, made)) {
      made = nullptr;
    }
    maker->undo.clear();
    return made;
  }();
  return plan;
}

void DecoderState::KeepReceived(TypeId id, TypeDescription description) {
  ReceivedDescription kept;
  kept.description = SharedDescription(description);
  if (kept.description == nullptr) {
    kept.own = std::make_unique<const TypeDescription>(std::move(description));
    kept.description = kept.own.get();
  }
  received.emplace(id, std::move(kept));
}

void DecoderState::UndoTo(UndoMark mark) {
  while (undo.size() > mark.log) {
    const UndoEntry e = undo.back();
    undo.pop_back();
    switch (e.kind) {
      case UndoEntry::Kind::kDescription:
        received.erase(e.id);
        break;
      case UndoEntry::Kind::kDecodePlan:
        decode_plans.erase(DecodePlanKey{e.local, e.id});
        break;
      case UndoEntry::Kind::kSkipRecord:
        skip.records.erase(e.id);
        break;
      case UndoEntry::Kind::kSkipValue:
        skip.values.erase(e.id);
        break;
      case UndoEntry::Kind::kRemembered:
        skip.remembered.erase(e.id);
        break;
    }
  }
  skip.rules.resize(mark.rules);
}

bool ReadTypeId(DecoderState& state, bool inside_value, TypeId& id) {
  MessageReader& message = state.message;
  for (;;) {
    if (message.at_end()) {
      Error e;
      if (state.observer != nullptr) state.item_offset = state.source.Tell();
      const ReadStatus status = message.Next(e);
      if (state.observer != nullptr) {
        if (status == ReadStatus::kOk) {
          const std::uint64_t payload = message.offset();
          state.observer->Message(payload - message.prefix_size(), message.unread());
          state.item_offset = payload;
        } else if (status == ReadStatus::kFailed && e.kind() == ErrorKind::kCutOff) {
          state.item_offset = state.source.Tell();  // where the stream broke off
        }
      }
      if (status == ReadStatus::kFailed && e.kind() == ErrorKind::kEndOfStream) {
        // Once a description has been taken in, a value is due: the stream
        // ending here ends it too early. Inside a value the text stays, but
        // the stream has ended in the middle of that value all the same.
        if (state.took_description) {
          e = texts::StreamCutOff();
        } else if (inside_value) {
          e = e.As(ErrorKind::kCutOff);
        }
      }
      if (!state.Check(status, e)) return false;
    }
    std::uint64_t raw;
    Error e;
    if (state.observer != nullptr) state.item_offset = message.offset();
    if (!message.ReadFramedUnsigned(raw, e)) return state.Fail(std::move(e));
    // The low 32 bits of the signed number are the identifier.
    const auto value = static_cast<TypeId>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(UnsignedToSigned(raw))));
    if (state.observer != nullptr) state.observer->Announced(value, state.item_offset);
    if (value >= 0) {
      id = value;
      return true;
    }
    const auto described = static_cast<TypeId>(0u - static_cast<std::uint32_t>(value));
    const std::uint64_t description_offset = state.observer ? message.offset() : 0;
    if (!ReceiveDescription(state, described)) return false;
    if (state.observer != nullptr) {
      state.observer->Description(described, *state.Received(described), description_offset);
      state.item_offset = message.offset();
    }
    state.took_description = true;
    if (!inside_value && message.at_end()) {
      state.checkpoint = {true, state.source.Tell(), state.Mark()};
    }
    if (!message.at_end()) {
      if (!inside_value) return state.Fail(texts::ExtraData());
      std::uint64_t unit_length;  // of the next unit; not needed to find its end
      if (!message.ReadFramedUnsigned(unit_length, e)) return state.Fail(std::move(e));
    }
  }
}

bool ReceiveDescription(DecoderState& state, TypeId id) {
  if (id < kFirstUserId || state.received.contains(id)) {
    return state.Fail(texts::kDuplicateType);
  }
  const DecodePlan* plan = SharedDescriptionPlan();
  if (plan == nullptr) return state.Fail(texts::kDescriptionsUnreadable);
  TypeDescription description;
  if (!DecodeRecord(state, *plan, &description)) return false;
  state.KeepReceived(id, std::move(description));
  state.Log(DecoderState::UndoEntry::Kind::kDescription, id);
  return true;
}

}  // namespace velmorin::codec
