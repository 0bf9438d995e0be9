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
  return kind == Kind::kRecord || kind == Kind::kList || kind == Kind::kArray ||
         kind == Kind::kMap;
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

  void Leave(Kind) override {
    if (open_ == 0) return;
    --open_;
    if (open_ == 2 && in_message_) EndMessage();  // a message of the history
    if (open_ == 1) in_history_ = false;          // a field of the reply
  }

  const Error& error() const { return error_; }

 private:
  // What is done with the message at an index.
  enum class Use : std::uint8_t { kPass, kCompare, kKeep };

  void BeginMessage(std::size_t index) {
    in_message_ = true;
    index_ = index;
    seen_sender_ = seen_content_ = false;
    const std::size_t held_from = tail_.from_ - tail_.held_.size();
    if (index >= tail_.from_) {
      use_ = Use::kKeep;
      tail_.messages_.emplace_back();
    } else if (index >= held_from) {
      use_ = Use::kCompare;
      held_ = &tail_.held_[index - held_from];
    } else {
      use_ = Use::kPass;
    }
  }

  void TakeText(bool sender, std::string_view text) {
    (sender ? seen_sender_ : seen_content_) = true;
    if (use_ == Use::kKeep) {
      shared::Message& m = tail_.messages_.back();
      (sender ? m.Sender : m.Content).assign(text);
    } else if (use_ == Use::kCompare) {
      if (text != (sender ? held_->Sender : held_->Content)) tail_.continues_ = false;
    }
  }

  void EndMessage() {
    in_message_ = false;
    // A field left out of a message is an empty text.
    if (use_ == Use::kCompare && ((!seen_sender_ && !held_->Sender.empty()) ||
                                  (!seen_content_ && !held_->Content.empty()))) {
      tail_.continues_ = false;
    }
  }

  void Fail(std::string_view why) {
    error_ = Error::Text("history reply: " + std::string(why));
  }

  HistoryTail& tail_;
  Error error_;
  std::size_t open_ = 0;  // records, lists, arrays and maps begun and not ended
  bool in_history_ = false;
  bool in_message_ = false;
  std::size_t index_ = 0;
  Use use_ = Use::kPass;
  const shared::Message* held_ = nullptr;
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
