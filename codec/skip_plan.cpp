/*
 * Makes the rules by which values of received types are passed over, and keeps them in the decoder
 * state's skip tables for later use. RuleMaker walks a type depth first: Enter either answers with
 * a rule or pushes a frame, ChildId names the frame's next child, Attach stores the child's rule
 * in its parent, and Finish closes the type. Rules and plans are registered before their children
 * are made, so a type that contains itself can point at its own unfinished rule.
 */
#include "codec/skip_plan.h"
#include "codec/error_texts.h"

#include <algorithm>
#include <string>

#include "codec/decoder_state.h"

namespace velmorin::codec {

SkipTables::SkipTables() = default;
SkipTables::~SkipTables() = default;

namespace {

using Op = SkipRule::Op;

// The rules of the built-in kinds, indexed by identifier; each carries its
// identifier so that a walk can tell a boolean from an integer.
const SkipRule kBuiltinRules[] = {
    {Op::kUnsigned, 0},       {Op::kUnsigned, kBoolId},       {Op::kUnsigned, kIntId},
    {Op::kUnsigned, kUintId}, {Op::kUnsigned, kFloatId},      {Op::kBytes, kBytesId},
    {Op::kBytes, kStringId},  {Op::kTwoUnsigned, kComplexId}, {Op::kInterface, kInterfaceId},
};

// The entry at index 0 is there so that identifiers can index the table directly; the lower bound
// keeps it from being returned.
const SkipRule* BuiltinRule(TypeId id) {
  return id >= kBoolId && id <= kInterfaceId ? &kBuiltinRules[id] : nullptr;
}

// ---- making ---------------------------------------------------------------

// Makes rules depth first with an explicit stack. A frame stands for an
// array, list, map or record type whose children (element, key and element,
// or fields) are being made one after the other.
class RuleMaker {
 public:
  explicit RuleMaker(DecoderState& state) : state_(state), tables_(state.skip) {}

  // For a list of maps from integer to string, the list and then the map are pushed, the two
  // built-in children are answered at once, the map finishes with height 2 and the list with
  // height 3. `out` is set on success only.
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
        // `next` was advanced when the child was entered, so the child that has just finished is
        // at next - 1.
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
      // The finished type is now itself a result: the next round attaches it to its parent, or the
      // loop ends and it becomes `out`.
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

  // Answers `id` from the tables or starts making it. With `as_record` the lookups of rules are
  // bypassed, and the description must have a Record, which EnterRecord dereferences unchecked.
  Step Enter(TypeId id, int level, bool as_record) {
    if (level > state_.limits.skip_nesting) return Failed(texts::NestingTooDeep());
    if (!as_record) {
      if (auto it = tables_.in_making.find(id); it != tables_.in_making.end()) {
        // The type is nested in itself; handing out its unfinished rule ends the descent, and the
        // pointer stays right once Finish is reached.
        return Done(it->second, 1);
      }
      if (const SkipRule* builtin = BuiltinRule(id)) return Done(builtin, 1);
      if (auto it = tables_.remembered.find(id); it != tables_.remembered.end()) {
        // The rule exists; re-making it here would reach `height` levels.
        if (level > state_.limits.skip_nesting - it->second.height + 1) {
          return Failed(texts::NestingTooDeep());
        }
        return Done(it->second.rule, it->second.height);
      }
    }
    const TypeDescription* description = state_.Received(id);
    if (description == nullptr) {
      return Failed(CodecError(texts::Concat({texts::kUndefinedType, state_.registry.NameOf(id)})));
    }
    const TypeDescription& d = *description;
    // When several members are set, the order of choice is Array, Map, List, Record and then the
    // self-encoded kinds, unless `as_record` forces the record.
    if (as_record || (!d.Array && !d.Map && !d.List && d.Record)) {
      return EnterRecord(id, level, d);
    }
    if (d.Array) return Push(id, level, d, SkipRule{Op::kArray, id, d.Array->Len}, 1);
    if (d.Map) return Push(id, level, d, SkipRule{Op::kMap, id}, 2);
    if (d.List) return Push(id, level, d, SkipRule{Op::kList, id}, 1);
    if (d.SelfEncoded || d.BytesEncoded || d.TextEncoded) {
      // Having no children, this frame is finished on the next round of the loop, with height 1.
      return Push(id, level, d, SkipRule{Op::kSelfEncoded, id}, 0);
    }
    return Failed(CodecError(texts::Concat({texts::kCannotSkipType, state_.registry.NameOf(id)})));
  }

  // Starts a record's plan, or returns the one in the table, whose fields may still be null if it
  // is being made higher up the stack.
  Step EnterRecord(TypeId id, int level, const TypeDescription& d) {
    if (auto it = tables_.records.find(id); it != tables_.records.end()) {
      return Done(&it->second->rule, 1);  // built, or under way higher up
    }
    auto plan = std::make_unique<SkipPlan>();
    SkipPlan* raw = plan.get();
    raw->rule.op = Op::kRecord;
    raw->rule.id = id;
    raw->rule.record = raw;
    // Points into the received description, which must therefore outlive the plan.
    raw->description = &*d.Record;
    raw->fields.assign(d.Record->Field.size(), nullptr);
    tables_.records.emplace(id, std::move(plan));
    // Logged on insertion and not in Finish, because a failure in a later field leaves the
    // unfinished plan in the table.
    state_.Log(DecoderState::UndoEntry::Kind::kSkipRecord, id);
    tables_.make_stack.push_back(
        {id, level, nullptr, raw, &d, 0, static_cast<std::uint32_t>(raw->fields.size()), 0});
    return Step::kPushed;
  }

  Step Push(TypeId id, int level, const TypeDescription& d, SkipRule rule, std::uint32_t children) {
    // The rule is allocated on its own, so `made` stays valid in parents and tables while `rules`
    // grows.
    SkipRule* made = tables_.rules.emplace_back(std::make_unique<SkipRule>(rule)).get();
    tables_.in_making.emplace(id, made);
    tables_.make_stack.push_back({id, level, made, nullptr, &d, 0, children, 0});
    return Step::kPushed;
  }

  bool ChildId(const SkipTables::MakeFrame& frame, std::uint32_t index, TypeId& child) {
    const TypeDescription& d = *frame.description;
    if (frame.plan != nullptr) {
      const FieldDescription& field = d.Record->Field[index];
      // Checked when the field's turn comes, so an error in an earlier field's type is reported
      // first.
      if (field.Name.empty()) {
        return state_.Fail(
            CodecError(texts::Concat({texts::kEmptyFieldName, d.Record->Common.Name})));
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
    // Keeps the tallest child, to which Finish adds one level for the type itself.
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
      MarkFlat(*frame.plan);
      // Once made, a record is found in the table and counts as one level.
      result_ = &frame.plan->rule;
      result_height_ = 1;
      return;
    }
    // The type moves from in_making to remembered only now that all its children are attached, so
    // remembered rules carry their final height.
    tables_.in_making.erase(frame.id);
    const int height = 1 + frame.height;
    tables_.remembered.emplace(frame.id, SkipTables::Remembered{frame.rule, height});
    state_.Log(DecoderState::UndoEntry::Kind::kRemembered, frame.id);
    result_ = frame.rule;
    result_height_ = height;
  }

  // Lists how each field is passed over if all of them are flat; one other field, such as a list,
  // empties the list again and leaves is_flat unset. A record without fields counts as flat.
  // Fields whose rules are still being made can be judged too, since `op` is set from the start.
  static void MarkFlat(SkipPlan& plan) {
    plan.flat.resize(plan.fields.size());
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      if (!FlatFieldOf(*plan.fields[i], plan.flat[i])) {
        plan.flat.clear();
        return;
      }
    }
    plan.is_flat = true;
  }

  DecoderState& state_;
  SkipTables& tables_;
  const SkipRule* result_ = nullptr;
  int result_height_ = 0;
};

}  // namespace

// Arrays, lists, maps, records and interface values have no flat form, as their extent depends on
// what is inside them; `field` is then left as it was.
bool FlatFieldOf(const SkipRule& rule, FlatField& field) {
  switch (rule.op) {
    case Op::kUnsigned:
      field = FlatField::kNumber;
      return true;
    case Op::kTwoUnsigned:
      field = FlatField::kTwoNumbers;
      return true;
    case Op::kBytes:
    case Op::kSelfEncoded:
      field = FlatField::kLengthPrefixed;
      return true;
    default:
      return false;
  }
}

// `level` is the depth at which the value stands, so the nesting limit covers the levels above it
// too. On false, `rule` is unchanged and the error has gone to `state`.
bool MakeSkipRule(DecoderState& state, TypeId id, int level, bool as_record,
                  const SkipRule*& rule) {
  return RuleMaker(state).Make(id, level, as_record, rule);
}

}  // namespace velmorin::codec
