#include "codec/skip_plan.h"

#include <algorithm>
#include <string>

#include "codec/decoder_state.h"

namespace velmorin::codec {

SkipTables::SkipTables() = default;
SkipTables::~SkipTables() = default;

namespace {

using Op = SkipRule::Op;

const SkipRule kUnsignedRule{Op::kUnsigned};
const SkipRule kTwoUnsignedRule{Op::kTwoUnsigned};
const SkipRule kBytesRule{Op::kBytes};
const SkipRule kSelfEncodedRule{Op::kSelfEncoded};
const SkipRule kInterfaceRule{Op::kInterface};

const SkipRule* BuiltinRule(TypeId id) {
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return &kUnsignedRule;
    case kComplexId:
      return &kTwoUnsignedRule;
    case kBytesId:
    case kStringId:
      return &kBytesRule;
    case kInterfaceId:
      return &kInterfaceRule;
    default:
      return nullptr;
  }
}

// ---- making ---------------------------------------------------------------

// Makes rules depth first with an explicit stack. A frame stands for an
// array, list, map or record type whose children (element, key and element,
// or fields) are being made one after the other.
class RuleMaker {
 public:
  explicit RuleMaker(DecoderState& state) : state_(state), tables_(state.skip) {}

  bool Make(TypeId id, int level, bool as_record, const SkipRule*& out) {
    auto& stack = tables_.make_stack;
    stack.clear();
    // A making that succeeded leaves nothing in making; one that failed may.
    // (Clearing costs as much as the table has buckets, so not every time.)
    if (!tables_.in_making.empty()) {
      std::unordered_map<TypeId, SkipRule*, TypeIdHash>().swap(tables_.in_making);
    }
    Step step = Enter(id, level, as_record);
    if (step == Step::kFailed) return false;
    bool have_result = step == Step::kDone;
    while (!stack.empty()) {
      SkipTables::MakeFrame& frame = stack.back();
      if (have_result) {
        Attach(frame, frame.next - 1);
        have_result = false;
      }
      if (frame.next < frame.children) {
        const std::uint32_t index = frame.next++;
        TypeId child;
        if (!ChildId(frame, index, child)) return false;
        step = Enter(child, frame.level + 1, false);  // may move `frame`
        if (step == Step::kFailed) return false;
        have_result = step == Step::kDone;
        continue;
      }
      Finish(frame);
      stack.pop_back();
      have_result = true;
    }
    out = result_;
    return true;
  }

 private:
  enum class Step { kDone, kPushed, kFailed };

  Step Done(const SkipRule* rule, int height) {
    result_ = rule;
    result_height_ = height;
    return Step::kDone;
  }
  Step Failed(Error e) {
    state_.Fail(std::move(e));
    return Step::kFailed;
  }

  Step Enter(TypeId id, int level, bool as_record) {
    if (level > SkipTables::kMaxNesting) return Failed(Error::Text("invalid nesting depth"));
    if (!as_record) {
      if (auto it = tables_.in_making.find(id); it != tables_.in_making.end()) {
        return Done(it->second, 1);
      }
      if (const SkipRule* builtin = BuiltinRule(id)) return Done(builtin, 1);
      if (auto it = tables_.remembered.find(id); it != tables_.remembered.end()) {
        // The rule exists; re-making it here would reach `height` levels.
        if (level > SkipTables::kMaxNesting - it->second.height + 1) {
          return Failed(Error::Text("invalid nesting depth"));
        }
        return Done(it->second.rule, it->second.height);
      }
    }
    const TypeDescription* description = state_.Received(id);
    if (description == nullptr) {
      return Failed(CodecError("bad data: undefined type " + state_.registry.NameOf(id)));
    }
    const TypeDescription& d = *description;
    if (as_record || (!d.Array && !d.Map && !d.List && d.Record)) {
      return EnterRecord(id, level, d);
    }
    if (d.Array) return Push(id, level, d, SkipRule{Op::kArray, d.Array->Len}, 1);
    if (d.Map) return Push(id, level, d, SkipRule{Op::kMap}, 2);
    if (d.List) return Push(id, level, d, SkipRule{Op::kList}, 1);
    if (d.SelfEncoded || d.BytesEncoded || d.TextEncoded) return Done(&kSelfEncodedRule, 1);
    return Failed(CodecError("bad data: ignore can't handle type " + state_.registry.NameOf(id)));
  }

  Step EnterRecord(TypeId id, int level, const TypeDescription& d) {
    if (auto it = tables_.records.find(id); it != tables_.records.end()) {
      return Done(&it->second->rule, 1);  // built, or under way higher up
    }
    auto plan = std::make_unique<SkipPlan>();
    SkipPlan* raw = plan.get();
    raw->rule.op = Op::kRecord;
    raw->rule.record = raw;
    raw->fields.assign(d.Record->Field.size(), nullptr);
    tables_.records.emplace(id, std::move(plan));
    state_.Log(DecoderState::UndoEntry::Kind::kSkipRecord, id);
    tables_.make_stack.push_back({id, level, nullptr, raw, &d, 0,
                                  static_cast<std::uint32_t>(raw->fields.size()), 0});
    return Step::kPushed;
  }

  Step Push(TypeId id, int level, const TypeDescription& d, SkipRule rule,
            std::uint32_t children) {
    SkipRule* made = tables_.rules.emplace_back(std::make_unique<SkipRule>(rule)).get();
    tables_.in_making.emplace(id, made);
    tables_.make_stack.push_back({id, level, made, nullptr, &d, 0, children, 0});
    return Step::kPushed;
  }

  bool ChildId(const SkipTables::MakeFrame& frame, std::uint32_t index, TypeId& child) {
    const TypeDescription& d = *frame.description;
    if (frame.plan != nullptr) {
      const FieldDescription& field = d.Record->Field[index];
      if (field.Name.empty()) {
        return state_.Fail(CodecError("empty name for remote field of type " +
                                      d.Record->Common.Name));
      }
      child = field.Id;
      return true;
    }
    switch (frame.rule->op) {
      case Op::kArray:
        child = d.Array->Elem;
        break;
      case Op::kMap:
        child = index == 0 ? d.Map->Key : d.Map->Elem;
        break;
      default:
        child = d.List->Elem;
        break;
    }
    return true;
  }

  void Attach(SkipTables::MakeFrame& frame, std::uint32_t index) {
    frame.height = std::max(frame.height, result_height_);
    if (frame.plan != nullptr) {
      frame.plan->fields[index] = result_;
    } else if (frame.rule->op == Op::kMap && index == 0) {
      frame.rule->key = result_;
    } else {
      frame.rule->elem = result_;
    }
  }

  void Finish(const SkipTables::MakeFrame& frame) {
    if (frame.plan != nullptr) {
      // Once made, a record is found in the table and counts as one level.
      result_ = &frame.plan->rule;
      result_height_ = 1;
      return;
    }
    tables_.in_making.erase(frame.id);
    const int height = 1 + frame.height;
    tables_.remembered.emplace(frame.id, SkipTables::Remembered{frame.rule, height});
    state_.Log(DecoderState::UndoEntry::Kind::kRemembered, frame.id);
    result_ = frame.rule;
    result_height_ = height;
  }

  DecoderState& state_;
  SkipTables& tables_;
  const SkipRule* result_ = nullptr;
  int result_height_ = 0;
};

// ---- applying -------------------------------------------------------------

class RuleApplier {
 public:
  explicit RuleApplier(DecoderState& state)
      : state_(state), message_(state.message), stack_(state.skip.apply_stack) {}

  bool Apply(const SkipRule& root) {
    const std::size_t base = stack_.size();
    bool ok = Start(root) && Run(base);
    if (!ok) stack_.resize(base);
    return ok;
  }

 private:
  using Frame = SkipTables::ApplyFrame;

  bool Fail(Error e) { return state_.Fail(std::move(e)); }

  // A length `n` that must be 0 or more (as a signed 64-bit number), fit the
  // unread bytes and stay below 2^33; the bytes are passed over.
  bool PassLength(std::string_view failure, std::uint64_t& n) {
    if (!state_.ReadNumber(n)) return false;
    if (n >= kMaxValueLength || n > message_.unread()) return Fail(CodecError(failure));
    message_.Consume(static_cast<std::size_t>(n));
    return true;
  }

  // Pushes a counted frame: the count (kept for the error text) below it.
  void PushCounted(const SkipRule& rule, std::uint64_t count, std::uint64_t state) {
    stack_.push_back({nullptr, count});
    stack_.push_back({&rule, state});
  }

  std::uint64_t CountOfTop() const { return stack_[stack_.size() - 2].state; }
  void PopCounted() { stack_.resize(stack_.size() - 2); }

  // Passes over a value whose rule needs no frame, or pushes its frame.
  bool Start(const SkipRule& rule) {
    std::uint64_t n;
    switch (rule.op) {
      case Op::kUnsigned:
        return state_.ReadNumber(n);
      case Op::kTwoUnsigned:
        return state_.ReadNumber(n) && state_.ReadNumber(n);
      case Op::kBytes:
        return PassLength("slice length too large", n);
      case Op::kSelfEncoded:
        return PassLength("self-encoded value: length too large for buffer", n);
      case Op::kInterface:
        return PassInterface();
      case Op::kRecord:
        stack_.push_back({&rule, static_cast<std::uint64_t>(-1)});
        return true;
      case Op::kList:
        if (!state_.ReadNumber(n)) return false;
        // A count of 2^63 or more passes over no elements.
        if (static_cast<std::int64_t>(n) > 0) PushCounted(rule, n, n);
        return true;
      case Op::kArray:
        if (!state_.ReadNumber(n)) return false;
        if (n != static_cast<std::uint64_t>(rule.length)) {
          return Fail(CodecError("length mismatch in array skip"));
        }
        if (rule.length > 0) PushCounted(rule, n, n);
        return true;
      case Op::kMap:
        if (!state_.ReadNumber(n)) return false;
        if (static_cast<std::int64_t>(n) > 0) PushCounted(rule, n, n * 2);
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
            stack_.pop_back();
            break;
          }
          std::uint64_t delta;
          if (!state_.ReadNumber(delta)) return false;
          if (delta >> 63) return Fail(CodecError("ignore decode: corrupted data: negative delta"));
          if (delta == 0) {
            stack_.pop_back();
            break;
          }
          auto current = static_cast<std::int64_t>(frame.state);
          const auto count = static_cast<std::int64_t>(rule.record->fields.size());
          if (current >= count - static_cast<std::int64_t>(delta)) {
            return Fail(CodecError("bad data: field numbers out of bounds"));
          }
          current += static_cast<std::int64_t>(delta);
          frame.state = static_cast<std::uint64_t>(current);
          if (!Start(*rule.record->fields[static_cast<std::size_t>(current)])) return false;
          break;
        }
        case Op::kList:
        case Op::kArray: {
          if (frame.state == 0) {
            PopCounted();
            break;
          }
          if (message_.at_end()) {
            return Fail(CodecError("decoding array or slice: length exceeds input size (" +
                                   std::to_string(CountOfTop()) + " elements)"));
          }
          const SkipRule& elem = *rule.elem;
          if (--frame.state == 0) PopCounted();  // nothing follows the last element
          if (!Start(elem)) return false;
          break;
        }
        case Op::kMap: {
          if (frame.state % 2 == 1) {  // the element of the current entry
            const SkipRule& elem = *rule.elem;
            if (--frame.state == 0) PopCounted();
            if (!Start(elem)) return false;
            break;
          }
          if (frame.state == 0) {
            PopCounted();
            break;
          }
          if (message_.at_end()) {
            return Fail(CodecError("decoding map: length exceeds input size (" +
                                   std::to_string(CountOfTop()) + " entries)"));
          }
          --frame.state;
          if (!Start(*rule.key)) return false;
          break;
        }
        default:
          stack_.pop_back();  // not reached: other rules never get a frame
          break;
      }
    }
    return true;
  }

  bool PassInterface() {
    std::uint64_t n;
    if (!PassLength("bad interface encoding: name too large for buffer", n)) return false;
    if (n == 0) return true;  // nil: nothing more belongs to it
    TypeId concrete;
    if (!ReadTypeId(state_, /*inside_value=*/true, concrete)) return false;
    return PassLength("bad interface encoding: data length too large for buffer", n);
  }

  DecoderState& state_;
  MessageReader& message_;
  std::vector<Frame>& stack_;
};

}  // namespace

bool MakeSkipRule(DecoderState& state, TypeId id, int level, bool as_record,
                  const SkipRule*& rule) {
  return RuleMaker(state).Make(id, level, as_record, rule);
}

bool ApplySkipRule(DecoderState& state, const SkipRule& rule) {
  return RuleApplier(state).Apply(rule);
}

}  // namespace velmorin::codec
