/*
 * Renders incoming messages to JSON, appends them to the current store and tells the listener how
 * many are now readable. Append, Replace and Apply all end in Published, which makes messages
 * visible before announcing them. Append and Apply read size() before appending, since it is then
 * the index of the first new message.
 */
#include "web/history_mirror.h"

#include "web/json_api.h"

namespace velmorin::web {

HistoryMirror::HistoryMirror(HistoryListener* listener)
    : listener_(listener), store_(std::make_shared<HistoryStore>(0)) {}

template <class Messages>
void HistoryMirror::AppendAll(const Messages& messages, std::size_t from) {
  for (std::size_t i = from; i < messages.size(); ++i) store_->Append(MessageJson(messages[i]));
  if (from < messages.size()) last_ = messages[messages.size() - 1];
}

template <class Messages>
HistoryMirror::Change HistoryMirror::ReplaceWith(const Messages& messages) {
  store_ = std::make_shared<HistoryStore>(store_->epoch() + 1);
  // Needed for an empty replacement, where AppendAll would leave the old last message in place.
  last_.reset();
  AppendAll(messages, 0);
  return Published(Change{true, 0, messages.size()});
}

HistoryMirror::Change HistoryMirror::Published(Change change) {
  store_->Publish();
  // A resync is announced even with no messages; an empty append is not.
  if (listener_ != nullptr && (change.resync || change.count > 0)) {
    listener_->OnHistory(store_, store_->appended());
  }
  return change;
}

HistoryMirror::Change HistoryMirror::Append(const std::vector<shared::Message>& messages) {
  Change change{false, size(), messages.size()};
  AppendAll(messages, 0);
  return Published(change);
}

HistoryMirror::Change HistoryMirror::Replace(const std::vector<shared::Message>& messages) {
  return ReplaceWith(messages);
}

HistoryMirror::Change HistoryMirror::Apply(const shared::MessageList& history, bool check_held) {
  // Holding 8, a reply of 10 that matches adds 2 from index 8, and one of 5 replaces the store.
  bool same_prefix = history.size() >= size();
  for (std::size_t i = 0; same_prefix && check_held && i < size(); ++i) {
    same_prefix = MessageJson(history[i]) == store_->Json(i);
  }
  if (!same_prefix) return ReplaceWith(history);
  Change change{false, size(), history.size() - size()};
  AppendAll(history, size());
  return Published(change);
}

void HistoryMirror::SetStatus(bool online, const std::string& why) {
  if (listener_ != nullptr) listener_->OnStatus(online, why);
}

std::vector<shared::Message> HistoryMirror::Last() const {
  if (!last_) return {};
  return {*last_};
}

}  // namespace velmorin::web
