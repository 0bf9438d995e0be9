/*
 * Keeps a local message list in step with the server, either by matching a whole history against
 * it or by appending a continuation unchecked, and reports what was added as an index range.
 */
#include "web/history_mirror.h"

#include <algorithm>
#include <iterator>

namespace velmorin::web {

HistoryMirror::Change HistoryMirror::Apply(const shared::MessageList& history, bool check_held) {
  Change change;
  bool same_prefix = history.size() >= messages_.size();
  for (std::size_t i = 0; same_prefix && check_held && i < messages_.size(); ++i) {
    same_prefix = history[i] == messages_[i];
  }
  if (!same_prefix) {
    messages_.clear();
    change.resync = true;
  }
  // Taken before the copying, while size() is still the old length: holding 5 and given 8 yields
  // first 5 and count 3, or 0 and 8 after a clear.
  change.first = messages_.size();
  change.count = history.size() - messages_.size();
  messages_.reserve(history.size());
  for (std::size_t i = messages_.size(); i < history.size(); ++i) messages_.push_back(history[i]);
  return change;
}

HistoryMirror::Change HistoryMirror::Append(std::vector<shared::Message> messages) {
  Change change;
  change.first = messages_.size();
  change.count = messages.size();
  messages_.insert(messages_.end(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
  return change;
}

std::vector<shared::Message> HistoryMirror::Last(std::size_t count) const {
  // Clamped so the start iterator cannot fall before begin().
  const std::size_t n = std::min(count, messages_.size());
  return {messages_.end() - static_cast<std::ptrdiff_t>(n), messages_.end()};
}

}  // namespace velmorin::web
