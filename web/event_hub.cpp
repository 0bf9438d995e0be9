#include "web/event_hub.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "web/http_headers.h"

namespace velmorin::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// "id: N\ndata: JSON\n\n" without its index digits.
constexpr std::size_t kFrameOverhead = 14;

void AppendMessageEvent(std::string& out, std::size_t index, const std::string& json) {
  out.append("id: ").append(std::to_string(index)).append("\ndata: ").append(json).append("\n\n");
}

}  // namespace

struct EventHub::Stream {
  Stream(beast::tcp_stream& s, std::size_t start)
      : socket(s), wake(s.get_executor()), cursor(start) {}

  beast::tcp_stream& socket;
  net::steady_timer wake;  // cancelled when there is something to send
  std::size_t cursor;      // the next message to hand to a write
  std::uint64_t epoch = 0;
  bool started = false;     // has seen the synced history once
  std::size_t catch_up = 0;  // the history's length when the stream began
  bool status_sent = false;
  bool online_sent = false;
  bool waiting = false;  // idle, waiting on `wake`
  bool dropped = false;
  std::size_t unsent_events = 0;  // message events in the write being made
};

EventHub::EventHub(net::io_context& io, EventStreamLimits limits, GatewayMetrics* metrics)
    : io_(io), limits_(limits), metrics_(metrics) {}

void EventHub::OnMessages(MessageBatch batch) {
  net::post(io_, [this, batch = std::move(batch)]() mutable { Publish(std::move(batch)); });
}

void EventHub::OnStatus(bool online, const std::string&) {
  net::post(io_, [this, online] { SetStatus(online); });
}

std::string EventHub::HistoryJson(std::size_t after) const {
  std::string out = "[";
  for (std::size_t i = after; i < json_.size(); ++i) {
    if (i > after) out += ',';
    out += json_[i];
  }
  out += ']';
  return out;
}

void EventHub::Publish(MessageBatch batch) {
  if (batch.resync) {
    json_.clear();
    bytes_end_.clear();
    ++epoch_;
  }
  // The upstream numbers batches contiguously; anything else is a fresh start.
  if (batch.first != json_.size()) {
    json_.clear();
    bytes_end_.clear();
    ++epoch_;
    if (batch.first != 0) return;
  }
  synced_ = true;
  for (std::string& json : batch.json) {
    const std::uint64_t before = bytes_end_.empty() ? 0 : bytes_end_.back();
    bytes_end_.push_back(before + json.size() + kFrameOverhead);
    json_.push_back(std::move(json));
  }
  WakeAll();
}

void EventHub::SetStatus(bool online) {
  online_ = online;
  if (online) synced_ = true;
  WakeAll();
}

void EventHub::WakeAll() {
  for (Stream* stream : streams_) {
    if (stream->waiting) {
      stream->wake.cancel();
    } else if (!stream->dropped && TooFarBehind(*stream)) {
      stream->dropped = true;
      if (metrics_ != nullptr) metrics_->StreamDropped();
      stream->socket.cancel();
    }
  }
}

std::uint64_t EventHub::BytesBefore(std::size_t index) const {
  return index == 0 ? 0 : bytes_end_[index - 1];
}

bool EventHub::TooFarBehind(const Stream& stream) const {
  // Catching up with the history asked for is not falling behind.
  if (!stream.started || stream.epoch != epoch_ || stream.cursor < stream.catch_up ||
      stream.cursor > json_.size()) {
    return false;
  }
  return json_.size() - stream.cursor > limits_.max_behind_events ||
         bytes_end_.back() - BytesBefore(stream.cursor) > limits_.max_behind_bytes;
}

bool EventHub::NextBatch(Stream& stream, std::string& out) {
  const std::size_t before = out.size();
  if (!stream.status_sent || stream.online_sent != online_) {
    out.append("event: status\ndata: {\"Online\":").append(online_ ? "true" : "false").append("}\n\n");
    stream.status_sent = true;
    stream.online_sent = online_;
  }
  // Where a stream resumes can only be judged against the server's history.
  if (!synced_) return out.size() > before;
  if (!stream.started || stream.epoch != epoch_ || stream.cursor > json_.size()) {
    // A resume point beyond the history means the viewer saw another history.
    if (stream.cursor > json_.size() || (stream.started && stream.epoch != epoch_)) {
      out.append("event: resync\nid\ndata: {\"Length\":")
          .append(std::to_string(json_.size()))
          .append("}\n\n");
      stream.cursor = 0;
    }
    stream.started = true;
    stream.epoch = epoch_;
    stream.catch_up = json_.size();
  }
  while (stream.cursor < json_.size() && out.size() < limits_.max_batch_bytes) {
    AppendMessageEvent(out, stream.cursor, json_[stream.cursor]);
    ++stream.cursor;
    ++stream.unsent_events;
  }
  return out.size() > before;
}

net::awaitable<void> EventHub::Serve(beast::tcp_stream& socket, unsigned http_version,
                                     std::size_t start) {
  Stream stream(socket, start);
  streams_.insert(&stream);
  struct Leave {
    EventHub* hub;
    Stream* stream;
    ~Leave() { hub->streams_.erase(stream); }
  } leave{this, &stream};

  beast::error_code ec;
  http::response<http::empty_body> head{http::status::ok, http_version};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  SetApiHeaders(head);
  head.keep_alive(false);  // the stream ends with the connection
  http::response_serializer<http::empty_body> serializer{head};
  socket.expires_after(limits_.write_timeout);
  co_await http::async_write_header(socket, serializer, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;

  std::string out = "retry: " + std::to_string(limits_.reconnect_delay.count()) + "\n\n";
  while (!closing_ && !stream.dropped) {
    if (NextBatch(stream, out) || !out.empty()) {
      socket.expires_after(limits_.write_timeout);
      co_await net::async_write(socket, net::buffer(out), net::redirect_error(net::use_awaitable, ec));
      std::string().swap(out);  // an idle stream keeps no buffer
      if (ec) {
        // A write that stalls past its limit is a viewer too slow to keep.
        if (ec == beast::error::timeout && !stream.dropped && metrics_ != nullptr) {
          metrics_->StreamDropped();
        }
        break;
      }
      if (metrics_ != nullptr) metrics_->EventsSent(stream.unsent_events);
      stream.unsent_events = 0;
      continue;
    }
    socket.expires_never();
    stream.waiting = true;
    stream.wake.expires_after(limits_.keep_alive);
    co_await stream.wake.async_wait(net::redirect_error(net::use_awaitable, ec));
    stream.waiting = false;
    if (!ec) out = ": keep-alive\n\n";
  }
  socket.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
}

void EventHub::CloseAll() {
  closing_ = true;
  for (Stream* stream : streams_) {
    if (stream->waiting) stream->wake.cancel();
  }
}

void EventHub::AbortAll() {
  closing_ = true;
  for (Stream* stream : streams_) {
    stream->wake.cancel();
    stream->socket.cancel();
  }
}

}  // namespace velmorin::web
