// Live push to the pages: the gateway's rendered history and every open
// event stream (Server-Sent Events) that follows it.
//
// Each message is rendered once, by the mirror, into the bytes of its event
// ("id: N", "data: JSON"), and every stream writes those same bytes from the
// mirror's store (web/history_store.h): a stream is a cursor into it, so
// sixteen thousand viewers of a message share the one copy the gateway
// keeps. A stream writes what it has not sent yet in one
// write per batch, straight from the shared bytes; when it has sent
// everything it is idle and costs little more than its socket until the next
// message, or until the keep-alive comment that keeps idle streams open.
// What a viewer has not been handed yet is its queue: once a viewer has caught
// up with the history it asked for, it is dropped when that queue grows past
// a bound (it reconnects with Last-Event-ID and loses nothing), and a write
// that stalls is abandoned after a time limit, so a slow viewer never holds
// up the others or the gateway's memory.
//
// The streams live on a few I/O threads (one per core), each with its own
// io_context and its own share of the streams; the hub hands every new
// message and change of status to each of them in order. A connection is
// served on one of those threads from its start (io_threads,
// thread_context), so that a stream stays on the thread that read its
// request, in the same socket. HistoryJson and the counts are answered on
// the gateway's io_context.
//
// Each message is an event whose id is its index and whose data is its JSON.
// When the server's history has been replaced (a restarted server), each
// stream sends a "resync" event, which also clears the page's last event id,
// and starts again from index 0. Changes of the chat server's reachability
// go out as "status" events.
//
// Stopping (CloseAll) ends each stream at the end of its current write, so
// that viewers see a normal end of the response and reconnect where they
// were; AbortAll cuts the streams whose write does not end in time.
//
// Thread safety: OnHistory and OnStatus may be called from any thread; they
// hand their work to the gateway's io_context, which runs everything else
// but Serve (on an I/O thread), io_threads, thread_context and streams(),
// which may be used anywhere. The hub must be shut down (Shutdown) before
// that io_context is destroyed; the work still pending on the I/O threads is
// destroyed with the hub.
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/gateway_metrics.h"
#include "web/history_mirror.h"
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

class EventHub final : public HistoryListener {
 public:
  // `metrics`, when given, counts the events sent and the streams dropped.
  // `threads`: the I/O threads that write the streams (at least one).
  explicit EventHub(boost::asio::io_context& io, EventStreamLimits limits = {},
                    GatewayMetrics* metrics = nullptr, std::size_t threads = 1);
  ~EventHub() override;  // Shutdown()
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override;
  void OnStatus(bool online, const std::string& why) override;

  // The rest runs on the io_context only.

  // Whether the chat server answered the gateway's last call.
  bool online() const { return online_; }
  std::size_t size() const { return size_; }
  // At most `limit` messages from index `after` on, as a JSON array.
  std::string HistoryJson(std::size_t after, std::size_t limit) const;

  // The I/O threads, and the io_context of each, where connections are
  // served (any thread).
  std::size_t io_threads() const { return shards_.size(); }
  boost::asio::io_context& thread_context(std::size_t index);

  // Starts one event stream on `stream`, whose request has been read,
  // from `start`; runs on the I/O thread whose context `stream`
  // uses. Writes the response's header, then the stream takes over the
  // socket and goes on on that thread, and Serve returns.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream& stream, unsigned http_version,
                                     StreamStart start);

  // Ends every stream once its current write is done, and every stream that
  // starts from now on at once.
  void CloseAll();
  // Cuts every stream at once, even in the middle of a write.
  void AbortAll();
  // The open streams (any thread).
  std::size_t streams() const { return open_streams_.load(std::memory_order_relaxed); }

  // Ends the I/O threads and closes what streams are left. Call it after
  // the io_context has stopped running. What work was pending on the I/O
  // threads (sessions included) is destroyed with the hub.
  void Shutdown();

 private:
  class Shard;

  void SetHistory(std::shared_ptr<const HistoryStore> store, std::size_t size);
  void SetStatus(bool online);
  // Hands the hub's state to every I/O thread.
  void Broadcast();

  boost::asio::io_context& io_;
  const EventStreamLimits limits_;
  GatewayMetrics* const metrics_;
  std::shared_ptr<const HistoryStore> store_;  // the mirror's, as last heard of
  std::size_t size_ = 0;                       // the messages published in it
  bool synced_ = false;                        // the mirror has heard from the server once
  bool online_ = false;
  std::atomic<std::size_t> open_streams_{0};
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace velmorin::web
