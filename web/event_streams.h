// The event streams (Server-Sent Events) of one I/O thread: each a cursor
// into the gateway's one history store (web/history_store.h), written from
// the store's bytes as they are.
//
// A stream writes what it has not sent yet in one write per batch, straight
// from the shared bytes; when it has sent everything it is idle and costs
// little more than its socket until the next message, or until the
// keep-alive comment that keeps idle streams open. What a viewer has not been
// handed yet is its queue: once a viewer has caught up with the history it
// asked for, it is dropped when that queue grows past a bound (it reconnects
// with Last-Event-ID and loses nothing), and a write that stalls is abandoned
// after a time limit, so a slow viewer never holds up the others or the
// gateway's memory. Every stream also waits for its viewer to close: a
// closed stream ends (and leaves the open-streams count) as soon as the
// gateway sees the close, not at its next write.
//
// Each message is an event whose id is its index and whose data is its JSON.
// When the history has been replaced (a new epoch of the store), each stream
// sends a "resync" event, which also clears the page's last event id, and
// starts again from index 0. Changes of the chat server's reachability go out
// as "status" events.
//
// Thread safety: everything runs on the thread of the io_context given,
// except the constructor and CloseLeft, which run when that context does not.
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "web/gateway_metrics.h"
#include "web/history_store.h"

namespace velmorin::web {

struct EventStreamLimits {
  std::size_t max_behind_events = 4096;
  std::size_t max_behind_bytes = 4u << 20;
  std::size_t max_batch_bytes = 256u << 10;  // written at once
  std::chrono::seconds keep_alive{15};
  std::chrono::seconds write_timeout{30};
  std::chrono::milliseconds reconnect_delay{1000};  // the page's retry
};

// Where a new event stream begins: at message `index`, or, with `newest`,
// with the last `index` messages of the history it first sees.
struct StreamStart {
  std::size_t index = 0;
  bool newest = false;
  static StreamStart At(std::size_t index) { return {index, false}; }
  static StreamStart Newest(std::size_t count) { return {count, true}; }
};

// What the streams follow: the history and how much of it is published, and
// the chat server's state.
struct StreamedHistory {
  std::shared_ptr<const HistoryStore> store = std::make_shared<HistoryStore>();
  std::size_t size = 0;
  bool synced = false;  // the mirror has heard from the server once
  bool online = false;
};

class ThreadStreams {
 public:
  // `open` counts the open streams (of every thread); `metrics`, when given,
  // the events sent and the streams dropped.
  ThreadStreams(boost::asio::io_context& io, const EventStreamLimits& limits,
                GatewayMetrics* metrics, std::atomic<std::size_t>& open);
  ~ThreadStreams();
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;

  // Starts the timer of keep-alive comments and stalled writes.
  void Start();
  // Hands the new state to every stream.
  void Apply(const StreamedHistory& history);
  // Takes over the connection `socket`, of this thread's context, whose
  // response header has been written; `prelude` is sent first.
  void Adopt(boost::asio::ip::tcp::socket socket, StreamStart start, std::string prelude);
  // Ends every stream once its current write is done, and every stream that
  // starts from now on at once.
  void CloseAll();
  // Cuts every stream at once, even in the middle of a write.
  void AbortAll();
  // Closes the sockets of the streams left (the thread has ended).
  void CloseLeft();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::web
