#include "codec/value_walker.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/decoder_state.h"
#include "codec/error_texts.h"
#include "codec/flat_records.h"
#include "codec/skip_plan.h"
#include "codec/type_registry.h"
#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

using Op = SkipRule::Op;
using Kind = WalkItem::Kind;
using Role = WalkItem::Role;

Kind KindOf(const SkipRule& rule) {
  switch (rule.op) {
    case Op::kUnsigned:
      return rule.id == kBoolId    ? Kind::kBool
             : rule.id == kIntId   ? Kind::kInt
             : rule.id == kFloatId ? Kind::kFloat
                                   : Kind::kUint;
    case Op::kTwoUnsigned:
      return Kind::kComplex;
    case Op::kBytes:
      return rule.id == kBytesId ? Kind::kBytes : Kind::kString;
    case Op::kSelfEncoded:
      return Kind::kSelfEncoded;
    case Op::kInterface:
      return Kind::kInterface;
    case Op::kArray:
      return Kind::kArray;
    case Op::kList:
      return Kind::kList;
    case Op::kMap:
      return Kind::kMap;
    case Op::kRecord:
      return Kind::kRecord;
  }
  return Kind::kUint;
}

// Passes over one value by its skip rule with an explicit stack on the heap.
// With kReport every item read goes to the state's observer; without it the
// walk compiles to plain skipping.
template <bool kReport>
class Walker {
 public:
  explicit Walker(DecoderState& state)
      : state_(state), message_(state.message), stack_(state.skip.apply_stack) {}

  bool Walk(const SkipRule& root, Role role, std::uint64_t depth) {
    const std::size_t base = stack_.size();
    if constexpr (kReport) depth_ = depth;
    bool ok = Start(root, role, 0, {}) && Run(base);
    if (!ok) stack_.resize(base);
    return ok;
  }

 private:
  template <bool>
  friend class Walker;  // a reporting walk passes over a part with a quiet one

  using Frame = SkipTables::ApplyFrame;
  // What a walk that reports nothing keeps of an item: nothing.
  struct NoItem {
    Bytes bytes;
  };
  using Item = std::conditional_t<kReport, WalkItem, NoItem>;
  static Bytes& BytesOf(Item& item) { return item.bytes; }

  bool Fail(Error e) { return state_.Fail(std::move(e)); }

  std::uint64_t Here() const { return message_.offset(); }

  // The item about to be read; its offset is where a failure is shown.
  void Begin(WalkItem& item, const SkipRule& rule, Role role, std::uint64_t position,
             std::string_view name) {
    item.kind = KindOf(rule);
    item.role = role;
    item.type = rule.id;
    item.depth = depth_;
    item.offset = Here();
    item.position = position;
    item.field_name = name;
    state_.item_offset = item.offset;
  }
  void Report(const WalkItem& item) { state_.observer->Item(item); }

  // A length `n` that must be 0 or more (as a signed 64-bit number), fit the
  // unread bytes and stay below 2^33; the bytes are passed over.
  bool PassLength(std::string_view failure, std::uint64_t& n, Bytes& bytes) {
    if (!state_.ReadNumber(n)) return false;
    if (n >= state_.limits.value_length || n > message_.unread()) return Fail(CodecError(failure));
    const std::uint8_t* p = message_.Consume(static_cast<std::size_t>(n));
    if constexpr (kReport) bytes = Bytes(p, static_cast<std::size_t>(n));
    return true;
  }

  // Pushes a counted frame: the count (kept for the error text) below it.
  void PushCounted(const SkipRule& rule, std::uint64_t count, std::uint64_t state) {
    stack_.push_back({nullptr, count});
    stack_.push_back({&rule, state});
    if constexpr (kReport) ++depth_, counted_offsets_.push_back(state_.item_offset);
  }

  // Passes over the items of a list, array or map whose count has been read,
  // reporting nothing (the visitor did not descend into it).
  bool PassCounted(const SkipRule& rule, std::uint64_t count, std::uint64_t state) {
    Walker<false> quiet(state_);
    const std::size_t base = stack_.size();
    quiet.PushCounted(rule, count, state);
    const bool ok = quiet.Run(base);
    if (!ok) stack_.resize(base);
    return ok;
  }

  // Passes over at most `left` next elements of `elem`'s type in one run
  // when they are records of a flat plan, and returns how many it passed:
  // those read in full without a failure. The element it stops in front of,
  // if any, is left for the general rules, which give its failure.
  std::uint64_t PassFlatRun(const SkipRule& elem, std::uint64_t left) {
    if (elem.op != Op::kRecord || !elem.record->is_flat) return 0;
    const std::uint8_t* start = message_.unread_data();
    const std::uint8_t* p = start;
    const std::uint64_t passed = PassFlatRecords(elem.record->flat, state_.limits.value_length,
                                                 left, &p, start + message_.unread());
    message_.Consume(static_cast<std::size_t>(p - start));
    return passed;
  }

  // Passes over up to `count` first elements of the list or array whose frame
  // was pushed last, reporting nothing; the frame then goes on from there.
  bool PassElements(const SkipRule& rule, std::uint64_t count) {
    const std::size_t top = stack_.size() - 1;
    const std::uint64_t passed = PassFlatRun(*rule.elem, std::min(count, stack_[top].state));
    stack_[top].state -= passed;
    count -= passed;
    for (std::uint64_t i = 0; i < count && stack_[top].state > 0; ++i) {
      if (message_.at_end()) return FailExceeds(texts::ListExceedsInput(CountOfTop()));
      --stack_[top].state;
      if (!Walker<false>(state_).Walk(*rule.elem, Role::kElement, 0)) return false;
    }
    return true;
  }

  // A list, array or map that runs past its message: the failure is shown at
  // the collection, not at its last element.
  bool FailExceeds(Error e) {
    if constexpr (kReport) state_.item_offset = counted_offsets_.back();
    return Fail(std::move(e));
  }

  std::uint64_t CountOfTop() const { return stack_[stack_.size() - 2].state; }
  void PopCounted() {
    if constexpr (kReport) {
      --depth_;
      counted_offsets_.pop_back();
      state_.observer->Leave(KindOf(*stack_.back().rule));
    }
    stack_.resize(stack_.size() - 2);
  }
  void PopRecord() {
    if constexpr (kReport) {
      --depth_;
      state_.observer->Leave(Kind::kRecord);
    }
    stack_.pop_back();
  }

  // Passes over a value whose rule needs no frame, or pushes its frame.
  bool Start(const SkipRule& rule, Role role, std::uint64_t position, std::string_view name) {
    Item item;
    Bytes& bytes = BytesOf(item);
    if constexpr (kReport) Begin(item, rule, role, position, name);
    std::uint64_t n;
    switch (rule.op) {
      case Op::kUnsigned:
        if (!state_.ReadNumber(n)) return false;
        if constexpr (kReport) item.number = n, Report(item);
        return true;
      case Op::kTwoUnsigned: {
        std::uint64_t imag;
        if (!state_.ReadNumber(n) || !state_.ReadNumber(imag)) return false;
        if constexpr (kReport) item.number = n, item.imag = imag, Report(item);
        return true;
      }
      case Op::kBytes:
        if (!PassLength(texts::kSliceLengthTooLarge, n, bytes)) return false;
        if constexpr (kReport) item.number = n, Report(item);
        return true;
      case Op::kSelfEncoded:
        if (!PassLength(texts::kSelfEncodedTooLarge, n, bytes)) {
          return false;
        }
        if constexpr (kReport) item.number = n, Report(item);
        return true;
      case Op::kInterface:
        return PassInterface(item);
      case Op::kRecord:
        if constexpr (kReport) {
          Report(item);
          if (!state_.observer->Descend(item)) return Walker<false>(state_).Walk(rule, role, 0);
          ++depth_;
        }
        stack_.push_back({&rule, static_cast<std::uint64_t>(-1)});
        return true;
      case Op::kList:
        if (!state_.ReadNumber(n)) return false;
        if constexpr (kReport) item.number = n, Report(item);
        // A count of 2^63 or more passes over no elements.
        if (static_cast<std::int64_t>(n) > 0) {
          if constexpr (kReport) {
            if (!state_.observer->Descend(item)) return PassCounted(rule, n, n);
            PushCounted(rule, n, n);
            return PassElements(rule, state_.observer->PassFirst(item));
          }
          PushCounted(rule, n, n);
        } else if constexpr (kReport) {
          state_.observer->Leave(Kind::kList);
        }
        return true;
      case Op::kArray:
        if (!state_.ReadNumber(n)) return false;
        if (n != static_cast<std::uint64_t>(rule.length)) {
          return Fail(CodecError(texts::kArrayLengthMismatch));
        }
        if constexpr (kReport) item.number = n, Report(item);
        if (rule.length > 0) {
          if constexpr (kReport) {
            if (!state_.observer->Descend(item)) return PassCounted(rule, n, n);
            PushCounted(rule, n, n);
            return PassElements(rule, state_.observer->PassFirst(item));
          }
          PushCounted(rule, n, n);
        } else if constexpr (kReport) {
          state_.observer->Leave(Kind::kArray);
        }
        return true;
      case Op::kMap:
        if (!state_.ReadNumber(n)) return false;
        if constexpr (kReport) item.number = n, Report(item);
        if (static_cast<std::int64_t>(n) > 0) {
          if constexpr (kReport) {
            if (!state_.observer->Descend(item)) return PassCounted(rule, n, n * 2);
          }
          PushCounted(rule, n, n * 2);
        } else if constexpr (kReport) {
          state_.observer->Leave(Kind::kMap);
        }
        return true;
    }
    return true;
  }

  bool Run(std::size_t base) {
    while (stack_.size() > base) {
      Frame& frame = stack_.back();
      const SkipRule& rule = *frame.rule;
      switch (rule.op) {
        case Op::kRecord: {
          if (message_.at_end()) {  // the end of the message ends the record
            PopRecord();
            break;
          }
          if constexpr (kReport) state_.item_offset = Here();
          std::uint64_t delta;
          if (!state_.ReadNumber(delta)) return false;
          if (delta >> 63) return Fail(CodecError(texts::kSkipNegativeDelta));
          if (delta == 0) {
            PopRecord();
            break;
          }
          auto current = static_cast<std::int64_t>(frame.state);
          const auto count = static_cast<std::int64_t>(rule.record->fields.size());
          if (current >= count - static_cast<std::int64_t>(delta)) {
            return Fail(CodecError(texts::kFieldOutOfBounds));
          }
          current += static_cast<std::int64_t>(delta);
          frame.state = static_cast<std::uint64_t>(current);
          const auto field = static_cast<std::size_t>(current);
          std::string_view name;
          if constexpr (kReport) name = rule.record->description->Field[field].Name;
          if (!Start(*rule.record->fields[field], Role::kField, field, name)) return false;
          break;
        }
        case Op::kList:
        case Op::kArray: {
          // A walk that reports nothing passes over runs of flat records at once.
          if constexpr (!kReport) frame.state -= PassFlatRun(*rule.elem, frame.state);
          if (frame.state == 0) {
            PopCounted();
            break;
          }
          if (message_.at_end()) {
            return FailExceeds(texts::ListExceedsInput(CountOfTop()));
          }
          const SkipRule& elem = *rule.elem;
          const std::uint64_t index = kReport ? CountOfTop() - frame.state : 0;
          // Nothing follows the last element: its frame goes at once, unless
          // a visitor is to hear where the list ends.
          if (--frame.state == 0 && !kReport) PopCounted();
          if (!Start(elem, Role::kElement, index, {})) return false;
          break;
        }
        case Op::kMap: {
          if (frame.state % 2 == 1) {  // the element of the current entry
            const SkipRule& elem = *rule.elem;
            const std::uint64_t index = kReport ? CountOfTop() - (frame.state + 1) / 2 : 0;
            if (--frame.state == 0 && !kReport) PopCounted();
            if (!Start(elem, Role::kMapElement, index, {})) return false;
            break;
          }
          if (frame.state == 0) {
            PopCounted();
            break;
          }
          if (message_.at_end()) {
            return FailExceeds(texts::MapExceedsInput(CountOfTop()));
          }
          const std::uint64_t index = kReport ? CountOfTop() - frame.state / 2 : 0;
          --frame.state;
          if (!Start(*rule.key, Role::kKey, index, {})) return false;
          break;
        }
        default:
          stack_.pop_back();  // not reached: other rules never get a frame
          break;
      }
    }
    return true;
  }

  bool PassInterface(Item& item) {
    std::uint64_t n;
    if (!PassLength(texts::kInterfaceNameTooLarge, n, BytesOf(item))) {
      return false;
    }
    if (n == 0) {  // nil: nothing more belongs to it
      if constexpr (kReport) Report(item);
      return true;
    }
    TypeId concrete;
    if (!ReadTypeId(state_, /*inside_value=*/true, concrete)) return false;
    if constexpr (kReport) state_.item_offset = Here();
    Bytes data;
    if (!PassLength(texts::kInterfaceDataTooLarge, n, data)) {
      return false;
    }
    if constexpr (kReport) {
      item.concrete = concrete;
      item.data = data;
      item.data_offset = Here() - n;
      Report(item);
    }
    return true;
  }

  DecoderState& state_;
  MessageReader& message_;
  std::vector<Frame>& stack_;
  // Reporting only: open records, lists, arrays and maps, and where each open
  // list, array and map began.
  std::uint64_t depth_ = 0;
  struct NoOffsets {};
  std::conditional_t<kReport, std::vector<std::uint64_t>, NoOffsets> counted_offsets_;
};

}  // namespace

bool ApplySkipRule(DecoderState& state, const SkipRule& rule) {
  return Walker<false>(state).Walk(rule, Role::kValue, 0);
}

bool WalkSkipRule(DecoderState& state, const SkipRule& rule, WalkItem::Role role,
                  std::uint64_t depth) {
  return Walker<true>(state).Walk(rule, role, depth);
}

Error WalkDescriptionRecord(Bytes payload, std::uint64_t offset, ValueVisitor& visitor) {
  // A private stream that holds the payload as its one message and knows the
  // description records as if it had received them.
  std::vector<std::uint8_t> framed;
  PutUnsigned(framed, payload.size());
  const std::size_t prefix = framed.size();
  framed.insert(framed.end(), payload.begin(), payload.end());
  MemorySource source(Bytes(framed.data(), framed.size()));
  TypeRegistry registry;
  DecoderState state(source, registry);
  for (TypeId id = kTypeDescriptionId; id <= kCustomDescriptionId; ++id) {
    state.KnowReceived(id, *TypeRegistry::BuiltinDescription(id));
  }
  Error e;
  if (!state.Check(state.message.Next(e), e)) return state.error;
  // Offsets of the private stream, moved to where the payload lies.
  class Shifted final : public ValueVisitor {
   public:
    Shifted(ValueVisitor& inner, std::uint64_t shift) : inner_(inner), shift_(shift) {}
    void Item(const WalkItem& item) override {
      WalkItem moved = item;
      moved.offset += shift_;
      moved.data_offset += shift_;
      inner_.Item(moved);
    }
    void Leave(WalkItem::Kind kind) override { inner_.Leave(kind); }

   private:
    ValueVisitor& inner_;
    std::uint64_t shift_;
  } shifted(visitor, offset - prefix);
  const SkipRule* rule;
  if (!MakeSkipRule(state, kTypeDescriptionId, 0, /*as_record=*/true, rule)) return state.error;
  state.observer = &shifted;
  if (!WalkSkipRule(state, *rule, Role::kValue, 0)) return state.error;
  return {};
}

}  // namespace velmorin::codec
