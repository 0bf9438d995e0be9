/*
 * Fans the history and connection state out to event streams spread over several I/O threads.
 * Updates are posted to io_, where they change state_ and are broadcast as a copy to each I/O
 * thread, which applies it to its own streams. Work moves between threads by posting rather than
 * by locks. Serve brings connections in: it answers with a header and gives the socket to the
 * streams of its thread.
 */
#include "web/event_hub.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "web/http_headers.h"

namespace velmorin::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

EventHub::EventHub(net::io_context& io, IoThreads& threads, EventStreamLimits limits)
    : io_(io), threads_(threads), limits_(limits) {}

// The store and its size are set in one handler, so no broadcast pairs a new store with an old
// size. The handler holds a bare `this`, so the hub must outlive whatever is queued on io_.
void EventHub::OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) {
  net::post(io_, [this, store = std::move(store), size]() mutable {
    state_.store = std::move(store);
    state_.size = size;
    state_.synced = true;
    Broadcast();
  });
}

void EventHub::OnStatus(bool online, const std::string&) {
  net::post(io_, [this, online] {
    state_.online = online;
    // Going offline leaves `synced` as it was.
    if (online) state_.synced = true;
    Broadcast();
  });
}

// Reads state_ without a lock, so it belongs on the thread that runs io_.
std::string EventHub::HistoryJson(std::size_t after, std::size_t limit) const {
  return state_.store->JsonArray(after, limit, state_.size);
}

void EventHub::Broadcast() {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    net::post(threads_.context(i),
              [&streams = threads_.streams(i), state = state_] { streams.Apply(state); });
  }
}

// The coroutine ends once the socket is handed over; the connection lives on in the thread's
// streams.
net::awaitable<void> EventHub::Serve(beast::tcp_stream& stream, unsigned http_version,
                                     StreamStart start) {
  const std::size_t thread = threads_.ThreadOf(stream.get_executor());
  if (thread == threads_.size()) co_return;  // not a connection of an I/O thread
  beast::error_code ec;
  http::response<http::empty_body> head{http::status::ok, http_version};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  SetApiHeaders(head);
  head.keep_alive(false);  // the stream ends with the connection
  http::response_serializer<http::empty_body> serializer{head};
  // The time limit covers the header alone. It is lifted afterwards because an event stream may
  // stay silent for long.
  stream.expires_after(limits_.write_timeout);
  co_await http::async_write_header(stream, serializer,
                                    net::redirect_error(net::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return;
  // The same thread, the same socket: a stream that starts while the
  // gateway stops ends at once.
  threads_.streams(thread).Adopt(
      stream.release_socket(), start,
      "retry: " + std::to_string(limits_.reconnect_delay.count()) + "\n\n");
}

// Returns before the streams are closed, as each thread closes its own when it reaches the posted
// handler.
void EventHub::CloseAll() {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    net::post(threads_.context(i), [&streams = threads_.streams(i)] { streams.CloseAll(); });
  }
}

void EventHub::AbortAll() {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    net::post(threads_.context(i), [&streams = threads_.streams(i)] { streams.AbortAll(); });
  }
}

}  // namespace velmorin::web
