#include "web/event_hub.h"

#include <algorithm>
#include <array>
#include <list>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often an I/O thread looks for idle streams due a keep-alive comment
// and for writes that have stalled past their limit.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// The streams an I/O thread hands news to before it lets other work run.
constexpr std::size_t kPassSlice = 256;
// The most pieces one write gathers; a longer catch-up is copied into one.
constexpr std::size_t kGatherPieces = 16;

std::string StatusEvent(bool online) {
  return std::string("event: status\ndata: {\"Online\":") + (online ? "true" : "false") + "}\n\n";
}

// The pieces of one write: a constant buffer sequence held by value in the
// write operation, pointing at bytes that outlive it.
struct Pieces {
  std::array<net::const_buffer, kGatherPieces> items;
  std::size_t count = 0;
  std::size_t bytes = 0;

  void Add(std::string_view text) {
    items[count++] = net::const_buffer(text.data(), text.size());
    bytes += text.size();
  }
  const net::const_buffer* begin() const { return items.data(); }
  const net::const_buffer* end() const { return items.data() + count; }
};

}  // namespace

namespace {

// What the hub tells each I/O thread after every change: the history and how
// much of it is published, and the chat server's state.
struct HubState {
  std::shared_ptr<const HistoryStore> store;
  std::size_t size = 0;
  bool synced = false;
  bool online = false;
};

}  // namespace

// One I/O thread and its streams. Everything but the constructor, Start and
// Stop runs on its own thread, posted there by the hub.
class EventHub::Shard {
 public:
  Shard(const EventStreamLimits& limits, GatewayMetrics* metrics, std::atomic<std::size_t>& open)
      : limits_(limits), metrics_(metrics), open_(open), store_(std::make_shared<HistoryStore>()) {}

  ~Shard() { Stop(); }

  net::io_context& io() { return io_; }

  void Start() {
    Sweep();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Ends the thread; the streams left are closed with the shard.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
    for (Stream& stream : streams_) {
      beast::error_code ec;
      stream.socket.close(ec);
    }
  }

  void Apply(const HubState& state) {
    store_ = state.store;
    size_ = state.size;
    epoch_ = store_->epoch();
    synced_ = state.synced;
    online_ = state.online;
    if (pass_running_) {
      pass_again_ = true;  // the streams passed already have not seen this
      return;
    }
    pass_running_ = true;
    pass_next_ = streams_.begin();
    Pass();
  }

  // Takes over the connection `socket`, of this thread's context, whose
  // response header has been written.
  void Adopt(tcp::socket socket, StreamStart start, std::string prelude) {
    open_.fetch_add(1, std::memory_order_relaxed);
    Stream& stream = streams_.emplace_back(std::move(socket), start.newest ? 0 : start.index);
    if (start.newest) stream.tail = start.index;
    stream.self = std::prev(streams_.end());
    beast::error_code ec;
    stream.socket.non_blocking(true, ec);  // Pump writes what the socket takes at once
    stream.note = std::move(prelude);
    stream.since = Clock::now();
    Pump(stream);
    ReportSent();
  }

  void CloseAll() {
    closing_ = true;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& stream = *it++;
      if (!stream.writing) End(stream);
    }
  }

  void AbortAll() {
    closing_ = true;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& stream = *it++;
      if (stream.writing) {
        beast::error_code ec;
        stream.socket.cancel(ec);
      } else {
        End(stream);
      }
    }
  }

 private:
  struct Stream {
    Stream(tcp::socket socket, std::size_t start) : socket(std::move(socket)), cursor(start) {}

    tcp::socket socket;
    std::pmr::list<Stream>::iterator self;
    std::size_t cursor;  // the next message to hand to a write
    // Set: the stream begins with this many of the newest messages of the
    // first history it sees, rather than at `cursor`.
    std::optional<std::size_t> tail;
    std::uint64_t epoch = 0;
    std::size_t catch_up = 0;  // the history's length when the stream began
    Clock::time_point since;   // when the current write began, or the last one ended
    std::string note;          // what precedes the events: retry, status, resync, keep-alive
    std::string copy;          // a long catch-up, copied for one write
    std::size_t events_in_write = 0;
    bool started = false;  // has seen the synced history once
    bool status_sent = false;
    bool online_sent = false;
    bool writing = false;
    bool dropped = false;
  };

  bool TooFarBehind(const Stream& stream) const {
    // Catching up with the history asked for is not falling behind.
    if (!stream.started || stream.epoch != epoch_ || stream.cursor < stream.catch_up ||
        stream.cursor > size_) {
      return false;
    }
    return size_ - stream.cursor > limits_.max_behind_events ||
           store_->BytesBefore(size_) - store_->BytesBefore(stream.cursor) >
               limits_.max_behind_bytes;
  }

  // Puts into `pieces` what `stream` has to send next; false when nothing.
  bool Collect(Stream& stream, Pieces& pieces) {
    if (!stream.status_sent || stream.online_sent != online_) {
      stream.note.append(StatusEvent(online_));
      stream.status_sent = true;
      stream.online_sent = online_;
    }
    // Where a stream resumes can only be judged against the server's history.
    if (synced_ && !stream.started && stream.tail) {
      stream.cursor = size_ - std::min(*stream.tail, size_);
    }
    if (synced_ && (!stream.started || stream.epoch != epoch_ || stream.cursor > size_)) {
      // A resume point beyond the history means the viewer saw another history.
      if (stream.cursor > size_ || (stream.started && stream.epoch != epoch_)) {
        stream.note.append("event: resync\nid\ndata: {\"Length\":")
            .append(std::to_string(size_))
            .append("}\n\n");
        stream.cursor = 0;
      }
      stream.started = true;
      stream.epoch = epoch_;
      stream.catch_up = size_;
    }
    const std::size_t end = synced_ ? size_ : stream.cursor;
    if (end - stream.cursor + (stream.note.empty() ? 0 : 1) > kGatherPieces) {
      // Many events at once (a catch-up): one copy, one write.
      stream.copy = std::move(stream.note);
      stream.note.clear();
      while (stream.cursor < end && stream.copy.size() < limits_.max_batch_bytes) {
        stream.copy.append(store_->Event(stream.cursor));
        ++stream.cursor;
        ++stream.events_in_write;
      }
      pieces.Add(stream.copy);
      return true;
    }
    if (!stream.note.empty()) pieces.Add(stream.note);
    while (stream.cursor < end && pieces.bytes < limits_.max_batch_bytes) {
      pieces.Add(store_->Event(stream.cursor));
      ++stream.cursor;
      ++stream.events_in_write;
    }
    return pieces.count > 0;
  }

  // Writes what the stream has to send, as long as the socket takes it at
  // once (the common case: no allocation, no completion to wait for); what
  // the socket does not take is written asynchronously, and the stream is
  // busy until that write ends.
  void Pump(Stream& stream) {
    if (stream.writing) return;
    for (;;) {
      if (closing_ || stream.dropped) {
        End(stream);
        return;
      }
      Pieces pieces;
      if (!Collect(stream, pieces)) return;
      beast::error_code ec;
      const std::size_t written = stream.socket.write_some(pieces, ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        End(stream);
        return;
      }
      if (written < pieces.bytes) {
        WriteRest(stream, pieces, ec ? 0 : written);
        return;
      }
      Sent(stream);
    }
  }

  // Writes `pieces` from byte `skip` on; the store held by the write keeps
  // the bytes it points at.
  void WriteRest(Stream& stream, const Pieces& pieces, std::size_t skip) {
    Pieces rest;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      const net::const_buffer piece = pieces.items[i];
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      rest.items[rest.count++] = piece + skip;
      rest.bytes += piece.size() - skip;
      skip = 0;
    }
    stream.writing = true;
    stream.since = Clock::now();
    net::async_write(stream.socket, rest,
                     [this, &stream, store = store_](const beast::error_code& ec, std::size_t) {
                       Written(stream, ec);
                     });
  }

  void Written(Stream& stream, const beast::error_code& ec) {
    stream.writing = false;
    if (ec) {
      End(stream);
    } else {
      Sent(stream);
      Pump(stream);
    }
    ReportSent();
  }

  // The stream's write is done: its events are counted, and an idle stream
  // keeps no buffer.
  void Sent(Stream& stream) {
    unreported_events_ += stream.events_in_write;
    stream.events_in_write = 0;
    std::string().swap(stream.note);
    std::string().swap(stream.copy);
    stream.since = Clock::now();
  }

  // Hands the events sent to the metrics, once per turn rather than once per
  // stream.
  void ReportSent() {
    if (metrics_ != nullptr && unreported_events_ > 0) metrics_->EventsSent(unreported_events_);
    unreported_events_ = 0;
  }

  // A viewer too slow to keep: its write is cut, and it ends.
  void Drop(Stream& stream) {
    stream.dropped = true;
    if (metrics_ != nullptr) metrics_->StreamDropped();
    beast::error_code ec;
    stream.socket.cancel(ec);
  }

  // Ends an idle stream: the viewer sees the end of the response.
  void End(Stream& stream) {
    beast::error_code ec;
    stream.socket.shutdown(tcp::socket::shutdown_both, ec);
    stream.socket.close(ec);
    Remove(stream);
  }

  void Remove(Stream& stream) {
    if (pass_running_ && pass_next_ == stream.self) ++pass_next_;
    streams_.erase(stream.self);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Hands what is new to every stream, a slice of them at a time, so that
  // what else waits for this thread (a post's answer, a new connection, a
  // write that has finished) waits for one slice rather than for all of its
  // streams. A change that comes during a pass starts another once it is
  // done, for the streams it has passed already.
  void Pass() {
    for (std::size_t n = 0; n < kPassSlice && pass_next_ != streams_.end(); ++n) {
      Stream& stream = *pass_next_++;  // Pump may end the stream
      if (!stream.writing) {
        Pump(stream);
      } else if (!stream.dropped && TooFarBehind(stream)) {
        Drop(stream);
      }
    }
    ReportSent();
    if (pass_next_ == streams_.end()) {
      if (!pass_again_) {
        pass_running_ = false;
        return;
      }
      pass_again_ = false;
      pass_next_ = streams_.begin();
    }
    net::post(io_, [this] { Pass(); });
  }

  // Keep-alive comments for idle streams, and the end of stalled writes.
  void Sweep() {
    sweep_.expires_after(kSweepInterval);
    sweep_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      for (auto it = streams_.begin(); it != streams_.end();) {
        Stream& stream = *it++;
        if (stream.writing) {
          if (!stream.dropped && now - stream.since >= limits_.write_timeout) Drop(stream);
        } else if (now - stream.since >= limits_.keep_alive) {
          stream.note = ": keep-alive\n\n";
          Pump(stream);
        }
      }
      ReportSent();
      Sweep();
    });
  }

  const EventStreamLimits& limits_;
  GatewayMetrics* const metrics_;
  std::atomic<std::size_t>& open_;
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  net::steady_timer sweep_{io_};
  std::thread thread_;
  std::shared_ptr<const HistoryStore> store_;
  std::size_t size_ = 0;  // the messages of store_ this thread may read
  std::uint64_t epoch_ = 0;
  bool synced_ = false;
  bool online_ = false;
  bool closing_ = false;
  std::size_t unreported_events_ = 0;  // sent, not yet handed to the metrics
  // The streams' records come from blocks of their own: made while
  // connections come in by the thousand, among the memory of their HTTP
  // sessions, one record per page would keep that memory from going back to
  // the system once the sessions have ended.
  std::pmr::unsynchronized_pool_resource stream_records_;
  std::pmr::list<Stream> streams_{&stream_records_};
  // The pass over the streams under way (Pass): the next stream, and whether
  // another pass is due after it.
  bool pass_running_ = false;
  bool pass_again_ = false;
  std::pmr::list<Stream>::iterator pass_next_;
};

EventHub::EventHub(net::io_context& io, EventStreamLimits limits, GatewayMetrics* metrics,
                   std::size_t threads)
    : io_(io), limits_(limits), metrics_(metrics), store_(std::make_shared<HistoryStore>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    shards_.push_back(std::make_unique<Shard>(limits_, metrics_, open_streams_));
  }
  for (auto& shard : shards_) shard->Start();
}

EventHub::~EventHub() { Shutdown(); }

void EventHub::Shutdown() {
  for (auto& shard : shards_) shard->Stop();
}

void EventHub::OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) {
  net::post(io_, [this, store = std::move(store), size]() mutable {
    SetHistory(std::move(store), size);
  });
}

void EventHub::OnStatus(bool online, const std::string&) {
  net::post(io_, [this, online] { SetStatus(online); });
}

std::string EventHub::HistoryJson(std::size_t after, std::size_t limit) const {
  return store_->JsonArray(after, limit, size_);
}

void EventHub::SetHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) {
  store_ = std::move(store);
  size_ = size;
  synced_ = true;
  Broadcast();
}

void EventHub::SetStatus(bool online) {
  online_ = online;
  if (online) synced_ = true;
  Broadcast();
}

void EventHub::Broadcast() {
  const HubState state{store_, size_, synced_, online_};
  for (auto& shard : shards_) {
    net::post(shard->io(), [shard = shard.get(), state] { shard->Apply(state); });
  }
}

net::io_context& EventHub::thread_context(std::size_t index) { return shards_.at(index)->io(); }

net::awaitable<void> EventHub::Serve(beast::tcp_stream& stream, unsigned http_version,
                                     StreamStart start) {
  net::execution_context& context = net::query(stream.get_executor(), net::execution::context);
  Shard* shard = nullptr;
  for (auto& candidate : shards_) {
    if (&candidate->io() == &context) shard = candidate.get();
  }
  if (shard == nullptr) co_return;  // not a connection of an I/O thread
  beast::error_code ec;
  http::response<http::empty_body> head{http::status::ok, http_version};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  SetApiHeaders(head);
  head.keep_alive(false);  // the stream ends with the connection
  http::response_serializer<http::empty_body> serializer{head};
  stream.expires_after(limits_.write_timeout);
  co_await http::async_write_header(stream, serializer,
                                    net::redirect_error(net::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return;
  // The same thread, the same socket: a stream that starts while the
  // gateway stops ends at once.
  shard->Adopt(stream.release_socket(), start,
               "retry: " + std::to_string(limits_.reconnect_delay.count()) + "\n\n");
}

void EventHub::CloseAll() {
  for (auto& shard : shards_) net::post(shard->io(), [shard = shard.get()] { shard->CloseAll(); });
}

void EventHub::AbortAll() {
  for (auto& shard : shards_) net::post(shard->io(), [shard = shard.get()] { shard->AbortAll(); });
}

}  // namespace velmorin::web
