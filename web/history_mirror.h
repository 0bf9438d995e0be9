// The gateway's copy of the chat history, kept up to date from the server's
// replies.
//
// The server's history only grows and every reply carries all of it, so what
// is new is the suffix beyond what the mirror holds. A reply that is shorter
// than the mirror, or (when asked to check) differs in a message the mirror
// already holds, comes from a server that has restarted: the mirror then
// starts over with the reply and reports a resynchronisation.
//
// Not thread-safe: one owner (the upstream thread).
#pragma once

#include <cstddef>
#include <vector>

#include "shared/chat_records.h"

namespace velmorin::web {

class HistoryMirror {
 public:
  // What an Apply changed: the messages from index `first` on are new; with
  // `resync` the mirror was replaced (first is then 0).
  struct Change {
    bool resync = false;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // Takes the server's whole history. `check_held` compares every message
  // the mirror holds (needed after a new connection, when the server may be a
  // new process); otherwise only the length is checked.
  Change Apply(const shared::MessageList& history, bool check_held);
  // Takes the messages that follow what the mirror holds (a reply read from
  // size() on, which continued the mirror).
  Change Append(std::vector<shared::Message> messages);
  // Copies of the last `count` messages held (fewer when it holds fewer), for
  // telling whether a reply read from size() on continues the mirror.
  std::vector<shared::Message> Last(std::size_t count) const;

  std::size_t size() const { return messages_.size(); }
  const shared::Message& operator[](std::size_t index) const { return messages_[index]; }

 private:
  std::vector<shared::Message> messages_;
};

}  // namespace velmorin::web
