// The connection of the chat window to the server, kept up on a thread of its
// own: it looks for new messages every `poll_interval`, sends the lines the
// user enters, one after another in their order, and, when the server goes
// away, connects again with a pause that doubles after each failed attempt
// (from `first_retry` up to `longest_retry`). What happened is reported as
// events, which the window takes (Take) when `wake` tells it that there are
// some; `wake` is called on the link's thread and must not block.
//
// No message is shown twice or lost: the link holds the count of messages
// it has reported and copies of the last of them, and reads each reply from
// that count on (HistoryTail). On the same connection the history only grows,
// so one held message suffices; after connecting again the link compares
// every message it holds (up to kHeldMessages) with the new reply, and when
// they differ, or the new history is shorter, the server has started anew
// with a history of its own: that is reported (kNewHistory), never mixed
// with what was shown before.
//
// A line is sent once. While the server is gone, entered lines wait and go
// out, in order, once it is back. When a send breaks after the line was
// written, whether it was stored is unknown: it is not sent again, but
// reported (kUnconfirmed), so that the user can decide.
//
// Thread safety: every member may be called from any thread.
// The destructor stops the link: it fails the call in flight at once, but a
// connection attempt already started ends only at the connect time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/call_client.h"
#include "client/server_address.h"
#include "shared/message.h"

namespace velmorin::client {

struct ChatLinkSettings {
  ServerAddress address;
  std::string name;  // the sender of every line sent
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds timeout{10'000};  // per call, and per connection attempt
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds longest_retry{30'000};
  // How many of the newest messages a whole history (the first one, or the
  // new one of a restarted server) reports; the older ones are only counted.
  std::size_t backlog = 200;
};

struct ChatEvent {
  enum class Kind {
    kHistory,      // the history on opening: `messages` its newest, `skipped` the rest
    kMessages,     // new messages, in order (the user's own included)
    kLost,         // the connection failed: `text` says why
    kRetrying,     // connecting failed: `text` why, next try after `pause` (attempt `attempt`)
    kBack,         // connected again; `count` messages came meanwhile (kMessages follows)
    kNewHistory,   // connected again to a server whose history is another (restarted):
                   // `messages` its newest, `skipped` the rest
    kUnconfirmed,  // the line `text` was written but its answer never came (`reason`)
    kRefused,      // the server answered the line `text` with the error `reason`
  };
  explicit ChatEvent(Kind of) : kind(of) {}

  Kind kind;
  std::vector<shared::Message> messages;
  std::size_t skipped = 0;
  std::size_t count = 0;
  std::string text;
  std::string reason;
  std::chrono::milliseconds pause{0};
  int attempt = 0;
};

class ChatLink {
 public:
  // At most this many of the newest messages are held to recognise the
  // history after connecting again.
  static constexpr std::size_t kHeldMessages = 64;

  // Starts the link's thread on `client`, a connection already made; it
  // first reads the whole history (kHistory).
  ChatLink(ChatLinkSettings settings, std::unique_ptr<CallClient> client,
           std::function<void()> wake);
  ~ChatLink();
  ChatLink(const ChatLink&) = delete;
  ChatLink& operator=(const ChatLink&) = delete;

  // Queues `text` to be sent as a message.
  void Send(std::string text);
  // The events since the last Take, oldest first.
  std::vector<ChatEvent> Take();
  // Lines entered and not yet sent (their send not yet begun).
  std::size_t waiting_lines() const;

  // Stops the link (the destructor does too); afterwards no line is sent.
  void Stop();
  // The lines that were never sent, taken out of the queue.
  std::vector<std::string> TakeUnsent();

 private:
  class Worker;
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;  // lines queued, or stopping
    std::deque<std::string> outbox;
    std::vector<ChatEvent> events;
    bool stopping = false;
    std::shared_ptr<CallClient> client;  // closed by the destructor to end a call
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace velmorin::client
