// Live push to the pages: the gateway's rendered history and every open
// event stream (Server-Sent Events) that follows it.
//
// The hub holds each message's JSON text once; a stream is a cursor into that
// list, so a thousand viewers of the same message share one copy of it. A
// stream writes the messages it has not sent yet in batches and, when it has
// sent everything, waits for the next message or for the keep-alive comment
// that keeps idle streams open. What a viewer has not been handed yet is its
// queue: once a viewer has caught up with the history it asked for, it is
// dropped when that queue grows past a bound (it reconnects with
// Last-Event-ID and loses nothing), and a write that stalls is abandoned
// after a time limit, so a slow viewer never holds up the others or the
// gateway's memory.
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
// Thread safety: OnMessages and OnStatus may be called from any thread; they
// hand their work to the gateway's io_context, which runs everything else.
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "web/chat_upstream.h"
#include "web/gateway_metrics.h"

namespace velmorin::web {

struct EventStreamLimits {
  std::size_t max_behind_events = 4096;
  std::size_t max_behind_bytes = 4u << 20;
  std::size_t max_batch_bytes = 256u << 10;  // written at once
  std::chrono::seconds keep_alive{15};
  std::chrono::seconds write_timeout{30};
  std::chrono::milliseconds reconnect_delay{1000};  // the page's retry
};

class EventHub final : public UpstreamListener {
 public:
  // `metrics`, when given, counts the events sent and the streams dropped.
  explicit EventHub(boost::asio::io_context& io, EventStreamLimits limits = {},
                    GatewayMetrics* metrics = nullptr);

  void OnMessages(MessageBatch batch) override;
  void OnStatus(bool online, const std::string& why) override;

  // The rest runs on the io_context only.

  // Whether the chat server answered the gateway's last call.
  bool online() const { return online_; }
  std::size_t size() const { return json_.size(); }
  // The messages from index `after` on, as a JSON array.
  std::string HistoryJson(std::size_t after) const;

  // Serves one event stream on `stream`, whose request has been read,
  // starting with message `start`; returns when the stream ends.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream& stream, unsigned http_version,
                                     std::size_t start);

  // Ends every stream once its current write is done, and every stream that
  // starts from now on at once.
  void CloseAll();
  // Cuts every stream at once, even in the middle of a write.
  void AbortAll();
  std::size_t streams() const { return streams_.size(); }

 private:
  struct Stream;

  void Publish(MessageBatch batch);
  void SetStatus(bool online);
  void WakeAll();
  std::uint64_t BytesBefore(std::size_t index) const;
  bool TooFarBehind(const Stream& stream) const;
  // Appends to `out` what `stream` has to send next; false when nothing.
  bool NextBatch(Stream& stream, std::string& out);

  boost::asio::io_context& io_;
  const EventStreamLimits limits_;
  GatewayMetrics* const metrics_;
  std::vector<std::string> json_;
  std::vector<std::uint64_t> bytes_end_;  // bytes of events 0..i, for the queue bound
  std::uint64_t epoch_ = 0;               // raised by every resynchronisation
  bool synced_ = false;                   // the mirror has heard from the server once
  bool online_ = false;
  bool closing_ = false;
  std::unordered_set<Stream*> streams_;
};

}  // namespace velmorin::web
