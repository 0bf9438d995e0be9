#include "client/history_tail.h"

#include <string>
#include <string_view>
#include <utility>

#include "codec/value_walker.h"

namespace velmorin::client {

namespace {

using Kind = codec::WalkItem::Kind;
using Role = codec::WalkItem::Role;

std::string_view AsText(codec::Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool IsContainer(Kind kind) {
  return kind == Kind::kRecord || kind == Kind::kList || kind == Kind::kArray || kind == Kind::kMap;
}

}  // namespace

// Follows the walk of one reply value. Depths: the reply record is 0, its
// fields 1, the history's messages 2 and their fields 3; deeper items belong
// to fields the reply records do not have and are passed over.
class HistoryTail::Walk final : public codec::ValueVisitor {
 public:
  explicit Walk(HistoryTail& tail) : tail_(tail) {}

  void Item(const codec::WalkItem& item) override {
    if (IsContainer(item.kind)) ++open_;  // its Leave comes later
    if (error_) return;
    if (item.depth == 1 && item.role == Role::kField) {
      if (item.field_name == "History") {
        if (item.kind != Kind::kList) return Fail("History is not a list");
        in_history_ = true;
        tail_.length_ = static_cast<std::size_t>(item.number);
      } else if (item.field_name == "Success" && item.kind == Kind::kBool) {
        tail_.success_ = item.number != 0;
      }
    } else if (item.depth == 2 && in_history_) {
      if (item.kind != Kind::kRecord) return Fail("an element of History is not a record");
      BeginMessage(static_cast<std::size_t>(item.position));
    } else if (item.depth == 3 && in_message_ && item.role == Role::kField) {
      const bool sender = item.field_name == "Sender";
      if (!sender && item.field_name != "Content") return;
      if (item.kind != Kind::kString) return Fail("a message's Sender or Content is not a text");
      TakeText(sender, AsText(item.bytes));
    }
  }

  // Only the reply, its history and the history's messages from the held
  // ones on are looked into; every other record, list, array or map is
  // passed over at skipping's speed.
  bool Descend(const codec::WalkItem& item) override {
    const bool into = !error_ && (item.depth == 0 || (item.depth <= 2 && in_history_));
    if (!into) --open_;  // no Leave comes for it
    return into;
  }

  // The messages before the held ones are passed over unreported.
  std::uint64_t PassFirst(const codec::WalkItem& item) override {
    return item.depth == 1 && in_history_ ? tail_.held_from() : 0;
  }

  void Leave(Kind) override {
    if (open_ == 0) return;
    --open_;
    if (open_ == 2 && in_message_) EndMessage();  // a message of the history
    if (open_ == 1) in_history_ = false;          // a field of the reply
  }

  const Error& error() const { return error_; }

 private:
  // A message at or after `from` is kept; one before it (a held one, as
  // PassFirst passes over the others) is compared.
  void BeginMessage(std::size_t index) {
    in_message_ = true;
    seen_sender_ = seen_content_ = false;
    keep_ = index >= tail_.from_;
    if (keep_) {
      tail_.messages_.emplace_back();
    } else {
      held_ = &tail_.held_[index - tail_.held_from()];
    }
  }

  void TakeText(bool sender, std::string_view text) {
    (sender ? seen_sender_ : seen_content_) = true;
    if (keep_) {
      shared::Message& m = tail_.messages_.back();
      (sender ? m.Sender : m.Content).assign(text);
    } else if (text != (sender ? held_->Sender : held_->Content)) {
      tail_.continues_ = false;
    }
  }

  void EndMessage() {
    in_message_ = false;
    // A field left out of a message is an empty text.
    if (!keep_ && ((!seen_sender_ && !held_->Sender.empty()) ||
                   (!seen_content_ && !held_->Content.empty()))) {
      tail_.continues_ = false;
    }
  }

  void Fail(std::string_view why) { error_ = Error::Text("history reply: " + std::string(why)); }

  HistoryTail& tail_;
  Error error_;
  std::size_t open_ = 0;  // records, lists, arrays and maps begun and not ended
  bool in_history_ = false;
  bool in_message_ = false;
  bool keep_ = false;                      // the message is built, not compared
  const shared::Message* held_ = nullptr;  // what it is compared with
  bool seen_sender_ = false;
  bool seen_content_ = false;
};

HistoryTail::HistoryTail(std::size_t from, std::vector<shared::Message> held)
    : from_(from), held_(std::move(held)) {
  if (held_.size() > from_) held_.erase(held_.begin(), held_.end() - static_cast<long>(from_));
}

Error HistoryTail::ReadFrom(codec::StreamDecoder& decoder) {
  length_ = 0;
  continues_ = true;
  success_ = false;
  messages_.clear();
  Walk walk(*this);
  codec::WalkResult result = decoder.WalkValue(walk);
  if (result.error) return std::move(result.error);
  if (walk.error()) return walk.error();
  if (length_ < from_) continues_ = false;
  if (!continues_) messages_.clear();
  return {};
}

}  // namespace velmorin::client
