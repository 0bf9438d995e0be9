// Live push to the pages: the gateway's side of every event stream. The hub
// hears of each change of the history from the mirror and of the chat
// server's reachability, keeps the figures the API answers with (on the
// gateway's own thread), and hands each change to the streams of every I/O
// thread (web/event_streams.h), in order.
//
// Serve starts a stream on the connection of a request that asked for one:
// it writes the answer's header and the stream takes over the socket, on the
// I/O thread the connection is served on.
//
// Stopping (CloseAll) ends each stream at the end of its current write, so
// that viewers see a normal end of the response and reconnect where they
// were; AbortAll cuts the streams whose write does not end in time.
//
// Thread safety: OnHistory and OnStatus may be called from any thread; they
// hand their work to the gateway's io_context, which alone runs online,
// size and HistoryJson. Serve runs on an I/O thread; CloseAll, AbortAll and
// streams() on any.
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "web/event_streams.h"
#include "web/history_mirror.h"
#include "web/history_store.h"
#include "web/io_threads.h"

namespace velmorin::web {

class EventHub final : public HistoryListener {
 public:
  EventHub(boost::asio::io_context& io, IoThreads& threads, EventStreamLimits limits = {});

  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override;
  void OnStatus(bool online, const std::string& why) override;

  // On the gateway's io_context: whether the chat server answered the
  // gateway's last call, the messages mirrored, and at most `limit` of them
  // from index `after` on, as a JSON array.
  bool online() const { return state_.online; }
  std::size_t size() const { return state_.size; }
  std::string HistoryJson(std::size_t after, std::size_t limit) const;

  // Starts one event stream on `stream`, whose request has been read, from
  // `start`; runs on the I/O thread whose context `stream` uses. Writes the
  // answer's header, then the stream takes over the socket and goes on on
  // that thread, and Serve returns.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream& stream, unsigned http_version,
                                     StreamStart start);

  void CloseAll();
  void AbortAll();
  // The open streams (any thread).
  std::size_t streams() const { return threads_.open_streams().load(std::memory_order_relaxed); }

 private:
  void Broadcast();

  boost::asio::io_context& io_;
  IoThreads& threads_;
  const EventStreamLimits limits_;
  StreamedHistory state_;  // on io_
};

}  // namespace velmorin::web
