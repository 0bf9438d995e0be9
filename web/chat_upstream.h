// The gateway's one connection to the chat server: the source of its history
// (web/history_source.h) and the way its posts go to the server.
//
// A thread of its own owns the connection (through the client library, whose
// calls block). It asks for the history at most every poll interval, and it
// sends the messages handed to Send; a send's reply carries the whole history,
// which updates the mirror at once. On a new connection the first history is
// read in whole and compared with the mirror message by message (the server
// may be a new process); after that, replies are read from the mirror's end
// on, so that standing still costs little however long the history is. New messages,
// resynchronisations and changes of the connection's state go to the mirror, from that thread, in
// the order they happen. A connection that fails is dropped and made again
// with a growing pause (backoff); sends that arrive while the server cannot
// be reached fail at once.
//
// Thread safety: Send may be called from any thread; the mirror is written
// from the upstream thread only. Stop (or the destructor) ends the
// thread and fails the sends not yet made.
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
#include "client/history_tail.h"
#include "client/server_address.h"
#include "shared/chat_records.h"
#include "web/gateway_metrics.h"
#include "web/history_mirror.h"
#include "web/history_source.h"
#include "web/outcome.h"

namespace velmorin::web {

// How a Send ended: the history's length after the append, or why not.
using SendOutcome = Outcome<std::size_t>;

// Where the gateway's posts go: the chat server, or a test's stand-in.
class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  using SendDone = std::function<void(SendOutcome)>;
  // Queues a message; `done` is called, from any thread, once it has been
  // appended (the mirror then holds it) or has failed. Any thread.
  virtual void Send(shared::SendMessageArgs args, SendDone done) = 0;
};

// Whether the upstream is the gateway's history source as well as the way of
// its posts, or only the way of its posts (the history comes from another
// source, which alone writes the mirror and its status; a post's `done` then
// comes when the server has appended it, before the mirror holds it).
enum class UpstreamRole { kHistoryAndPosts, kPostsOnly };

struct UpstreamTiming {
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds call_timeout{5'000};
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{3'000};
};

class ChatUpstream final : public HistorySource, public MessagePoster {
 public:
  // `mirror` is written from the upstream thread only, from Start to Stop.
  // `metrics`, when given, hears of connections, losses and round trips.
  ChatUpstream(client::ServerAddress server, HistoryMirror& mirror, UpstreamTiming timing = {},
               GatewayMetrics* metrics = nullptr,
               UpstreamRole role = UpstreamRole::kHistoryAndPosts);
  ~ChatUpstream() override;  // Stop()
  ChatUpstream(const ChatUpstream&) = delete;
  ChatUpstream& operator=(const ChatUpstream&) = delete;

  void Start() override;
  // From now on only sends are made: no more polls and no reconnecting
  // between them, so that a stop is not held up by a server that hangs.
  void StopPolling() override;
  void Stop() override;

  // Queues a message; `done` is called from the upstream thread once the
  // server has answered or the send has failed. The mirror holds the new
  // message before `done` is called.
  void Send(shared::SendMessageArgs args, SendDone done) override;

 private:
  struct PendingSend {
    shared::SendMessageArgs args;
    SendDone done;
  };

  void Run();
  bool Connect();  // true when connected
  void SendBatch(std::deque<PendingSend> batch);
  void Poll();
  // A reply read in whole: compared with the mirror (message by message while
  // check_held_) and applied.
  void Apply(const shared::MessageList& history);
  // A reply read from the mirror's end on: its new messages are appended, or,
  // when it does not continue the mirror, the whole history is read again.
  void ApplyTail(client::HistoryTail tail);
  void Disconnect(const std::string& why);
  void SetOnline(bool online, const std::string& why);
  void FailAll(std::deque<PendingSend>& sends, const std::string& why);

  const client::ServerAddress server_;
  HistoryMirror& mirror_;
  const UpstreamTiming timing_;
  GatewayMetrics* const metrics_;
  const bool follows_history_;  // kHistoryAndPosts: polls, writes the mirror

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool polling_ = true;
  std::deque<PendingSend> pending_;

  // Upstream thread only.
  std::unique_ptr<client::CallClient> client_;
  bool check_held_ = true;    // the next history is read whole and compared message by message
  std::string last_failure_;  // why the connection was dropped last
  bool online_ = false;
  bool status_known_ = false;
  std::thread thread_;
};

}  // namespace velmorin::web
