#include "codec/decoder_state.h"
#include "codec/error_texts.h"

#include "codec/wire_primitives.h"

namespace velmorin::codec {

DecoderState::DecoderState(ByteSource& source_in, TypeRegistry& registry_in,
                           const DecoderLimits& limits_in)
    : limits(limits_in), source(source_in), registry(registry_in), message(source_in, limits) {}

void DecoderState::MakeDescriptionPlan() {
  // The plan that reads descriptions is the same for every stream; it is
  // made when the first description arrives (so a stream that never
  // receives one, such as an idle connection, holds none), and never undone.
  const std::size_t logged = undo.size();
  Error before = std::move(error);
  GetDecodePlan(*this, TypeOf<TypeDescription>(), kTypeDescriptionId, description_plan);
  undo.resize(logged);
  error = std::move(before);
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
      state.observer->Description(described, state.received.at(described), description_offset);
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
  if (state.description_plan == nullptr) state.MakeDescriptionPlan();
  if (state.description_plan == nullptr) {
    return state.Fail(texts::kDescriptionsUnreadable);
  }
  TypeDescription description;
  if (!DecodeRecord(state, *state.description_plan, &description)) return false;
  state.received.emplace(id, std::move(description));
  state.Log(DecoderState::UndoEntry::Kind::kDescription, id);
  return true;
}

}  // namespace velmorin::codec
