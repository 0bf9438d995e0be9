// The gateway's history: the one store of rendered messages that the event
// streams, the JSON API and the health figures all read, kept up to date by
// a history source (web/history_source.h), which alone writes to it.
//
// A source publishes in one of three ways, each of which the mirror hands on
// to its listener as the store and the number of messages now published in it:
//   - Append: messages that follow the ones held;
//   - Replace: the history is another one (a restarted server): the mirror
//     starts a new store with the next epoch, and every event stream sends a
//     "resync" event and starts again from index 0;
//   - Apply: a whole history as a reply of the chat server carries it; what
//     is new is the suffix beyond what the mirror holds. A reply that is
//     shorter than the mirror, or (when asked to check) differs in a message
//     the mirror holds, is a Replace.
// Messages are compared by their rendered JSON, which is what viewers see.
//
// Not thread-safe: one writer (the source's thread). The listener is called
// on that thread; what it is handed may be read on any thread (the store's
// contract, web/history_store.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/chat_records.h"
#include "web/history_store.h"

namespace velmorin::web {

class HistoryListener {
 public:
  virtual ~HistoryListener() = default;
  // `store` holds `size` published messages. A store of another epoch than
  // the last one heard of is a replaced history.
  virtual void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) = 0;
  // `online`: the source reaches its history; `why` says what failed.
  virtual void OnStatus(bool online, const std::string& why) = 0;
};

class HistoryMirror {
 public:
  // `listener`, when given, hears of every change.
  explicit HistoryMirror(HistoryListener* listener = nullptr);

  // What a publication changed: the messages from index `first` on are new;
  // with `resync` the store was replaced (first is then 0).
  struct Change {
    bool resync = false;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  Change Append(const std::vector<shared::Message>& messages);
  Change Replace(const std::vector<shared::Message>& messages);
  // `check_held` compares every message the mirror holds (needed after a new
  // connection, when the server may be a new process); otherwise only the
  // length is checked.
  Change Apply(const shared::MessageList& history, bool check_held);
  void SetStatus(bool online, const std::string& why);

  // The last message held (none when empty), for telling whether a reply
  // read from size() on continues the mirror.
  std::vector<shared::Message> Last() const;

  std::size_t size() const { return store_->appended(); }
  const std::shared_ptr<HistoryStore>& store() const { return store_; }

 private:
  template <class Messages>
  void AppendAll(const Messages& messages, std::size_t from);
  template <class Messages>
  Change ReplaceWith(const Messages& messages);
  Change Published(Change change);

  HistoryListener* const listener_;
  std::shared_ptr<HistoryStore> store_;
  std::optional<shared::Message> last_;
};

}  // namespace velmorin::web
