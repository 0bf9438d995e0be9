#include "codec/stream_decoder.h"
#include "codec/error_texts.h"

#include "codec/decoder_state.h"

namespace velmorin::codec {

struct StreamDecoder::Impl {
  Impl(ByteSource& source, TypeRegistry& registry, const DecoderLimits& limits)
      : state(source, registry, limits) {}

  // Starts a call: what the previous call left unread is gone already.
  void Begin() {
    state.error = Error();
    state.pending = false;
    state.took_description = state.resume_took_description;
    resumed = state.resume_took_description;
    state.resume_took_description = false;
    state.checkpoint = {};
    state.local_depth = 0;
    state.undo.clear();
    start = state.source.Tell();
    mark = state.Mark();
  }

  // Ends a call. One that ran out of input is undone back to its checkpoint,
  // or as a whole when it has none: the source goes back to that point and
  // what the call added after it is forgotten.
  Error End(bool ok) {
    state.message.Drop();
    needs_input = state.pending;
    if (state.pending) {
      if (state.checkpoint.set) {
        state.UndoTo(state.checkpoint.mark);
        state.source.Seek(state.checkpoint.position);
        state.resume_took_description = true;
      } else {
        // Repeated from where this call began, so as a call resumed after
        // descriptions it is repeated again: the stream ending in its value
        // still ends that value too early.
        state.UndoTo(mark);
        state.source.Seek(start);
        state.resume_took_description = resumed;
      }
      ForgetUndo();
      return texts::MoreInputNeeded();
    }
    ForgetUndo();
    if (ok) return Error();
    return state.error ? state.error : CodecError(texts::kDecodingFailed, ErrorKind::kFailed);
  }

  // Empties the undo log. Only calls that take in descriptions or make
  // plans log anything, which a stream does in its first calls and seldom
  // after, so the log's storage is given back rather than kept for the
  // stream's life.
  void ForgetUndo() {
    if (state.undo.capacity() != 0) std::vector<DecoderState::UndoEntry>().swap(state.undo);
  }

  // A planning step that failed leaves nothing behind.
  bool Planned(bool ok, DecoderState::UndoMark before) {
    if (!ok) state.UndoTo(before);
    return ok;
  }

  bool ReadSingletonDelta() {
    if (state.observer != nullptr) state.item_offset = state.message.offset();
    std::uint64_t delta;
    if (!state.ReadNumber(delta)) return false;
    if (delta != 0) return state.Fail(texts::kNonZeroSingletonDelta);
    return true;
  }

  bool Read(const TypeInfo& type, void* target) {
    TypeId id;
    if (!ReadTypeId(state, /*inside_value=*/false, id)) return false;
    const TypeInfo* local = &type;
    while (local->kind == Kind::kOptional) {  // a reference reads as what it refers to
      target = local->optional.emplace(target);
      local = &local->elem();
    }
    const DecodePlan* plan;
    const DecoderState::UndoMark before = state.Mark();
    if (local->kind == Kind::kRecord) {
      if (!Planned(GetDecodePlan(state, *local, id, plan), before)) return false;
      // A received description whose fields all miss the local record is
      // taken for a different record.
      if (plan->matched == 0 && plan->local_sent_fields > 0 && id >= kFirstUserId &&
          !plan->entries.empty()) {
        return state.Fail(texts::Concat({texts::kNoFieldsMatched, local->name}));
      }
      return DecodeRecord(state, *plan, target);
    }
    if (!Planned(GetValuePlan(state, *local, id, plan), before)) return false;
    return ReadSingletonDelta() && ReadLocalValue(state, *plan->top, target, "");
  }

  // Skips the next value, reporting what it reads when an observer is set.
  bool Skip() {
    TypeId id;
    if (!ReadTypeId(state, /*inside_value=*/false, id)) return false;
    // A record met before: its rule is built (a failed plan leaves none), and
    // only a description that holds a record ever gets one.
    if (auto it = state.skip.records.find(id); it != state.skip.records.end()) {
      return Pass(it->second->rule);
    }
    const SkipRule* rule;
    const DecoderState::UndoMark before = state.Mark();
    const TypeDescription* d = state.Received(id);
    if (d != nullptr && d->Record) {
      // The record decides, whatever else the description holds.
      if (!Planned(MakeSkipRule(state, id, 0, /*as_record=*/true, rule), before)) {
        return false;
      }
      return Pass(*rule);
    }
    if (auto it = state.skip.values.find(id); it != state.skip.values.end()) {
      rule = it->second;
    } else {
      if (!Planned(MakeSkipRule(state, id, 1, false, rule), before)) return false;
      state.skip.values.emplace(id, rule);
      state.Log(DecoderState::UndoEntry::Kind::kSkipValue, id);
    }
    return ReadSingletonDelta() && Pass(*rule);
  }

  bool Pass(const SkipRule& rule) {
    if (state.observer == nullptr) return ApplySkipRule(state, rule);
    return WalkSkipRule(state, rule, WalkItem::Role::kValue, 0);
  }

  DecoderState state;
  bool needs_input = false;
  bool resumed = false;  // the call repeats one that took in descriptions
  std::uint64_t start = 0;
  DecoderState::UndoMark mark{};
};

StreamDecoder::StreamDecoder(ByteSource& source, TypeRegistry& registry,
                             const DecoderLimits& limits)
    : impl_(std::make_unique<Impl>(source, registry, limits)) {}

StreamDecoder::~StreamDecoder() = default;

Error StreamDecoder::ReadValue(const TypeInfo& type, void* target) {
  impl_->Begin();
  const bool ok = impl_->Read(type, target);
  return impl_->End(ok);
}

Error StreamDecoder::SkipValue() {
  impl_->Begin();
  const bool ok = impl_->Skip();
  return impl_->End(ok);
}

WalkResult StreamDecoder::WalkValue(ValueVisitor& visitor) {
  DecoderState& state = impl_->state;
  impl_->Begin();
  state.observer = &visitor;
  state.item_offset = impl_->start;
  const bool ok = impl_->Skip();
  state.observer = nullptr;
  WalkResult result;
  result.trailing = ok ? state.message.unread() : 0;
  result.error_offset = state.item_offset;
  result.end_of_stream = !ok && state.error.kind() == ErrorKind::kEndOfStream;
  result.error = impl_->End(ok);
  result.offset = state.source.Tell();
  return result;
}

bool StreamDecoder::NeedsInput() const { return impl_->needs_input; }

}  // namespace velmorin::codec
