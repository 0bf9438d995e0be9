#include "web/event_streams.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <list>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace velmorin::web {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using StreamSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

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

class ThreadStreams::Impl {
 public:
  Impl(net::io_context& io, const EventStreamLimits& limits, GatewayMetrics* metrics,
       std::atomic<std::size_t>& open)
      : limits_(limits), metrics_(metrics), open_(open), io_(io), sweep_(io) {}

  void Start() { Sweep(); }

  void CloseLeft() {
    for (Stream& stream : streams_) {
      error_code ec;
      stream.socket.close(ec);
    }
  }

  void Apply(const StreamedHistory& state) {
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
    // The socket goes on with this thread's own executor, which its
    // operations hold in a few bytes rather than a type-erased one.
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    StreamSocket own(io_);
    if (!ec) {
      const auto handle = socket.release(ec);
      if (!ec) {
        own.assign(protocol, handle, ec);
        if (ec) ::close(handle);
      }
    }
    if (ec) return;  // the connection is gone (socket closes it if it still holds it)
    open_.fetch_add(1, std::memory_order_relaxed);
    Stream& stream = streams_.emplace_back(std::move(own), start.newest ? 0 : start.index);
    if (start.newest) stream.tail = start.index;
    stream.self = std::prev(streams_.end());
    stream.socket.non_blocking(true, ec);  // Pump writes what the socket takes at once
    stream.note = std::move(prelude);
    stream.since = Clock::now();
    Watch(stream);
    Pump(stream);
    ReportSent();
  }

  void CloseAll() {
    closing_ = true;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& stream = *it++;
      if (!stream.writing && !stream.ended) End(stream);
    }
  }

  void AbortAll() {
    closing_ = true;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& stream = *it++;
      if (stream.ended) continue;
      if (stream.writing) {
        error_code ec;
        stream.socket.cancel(ec);
      } else {
        End(stream);
      }
    }
  }

 private:
  struct Stream {
    Stream(StreamSocket socket, std::size_t start) : socket(std::move(socket)), cursor(start) {}

    StreamSocket socket;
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
    bool watching = false;  // waiting for the viewer to close
    bool dropped = false;
    bool ended = false;  // closed; the record goes once no operation is pending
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
    if (stream.writing || stream.ended) return;
    for (;;) {
      if (closing_ || stream.dropped) {
        End(stream);
        return;
      }
      Pieces pieces;
      if (!Collect(stream, pieces)) return;
      error_code ec;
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
                     [this, &stream, store = store_](const error_code& ec, std::size_t) {
                       Written(stream, ec);
                     });
  }

  void Written(Stream& stream, const error_code& ec) {
    stream.writing = false;
    if (stream.ended) {
      Forget(stream);
    } else if (ec) {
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
    error_code ec;
    stream.socket.cancel(ec);
  }

  // The completion of a stream's wait for its viewer. Its operation's memory
  // comes from the streams' own blocks, as their records do, not from among
  // the memory of the HTTP sessions that end as their streams begin.
  struct WatchDone {
    Impl* self;
    Stream* stream;
    using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
    allocator_type get_allocator() const noexcept { return allocator_type(&self->stream_records_); }
    void operator()(const error_code& ec) const { self->Watched(*stream, ec); }
  };

  // Waits for the viewer to close its end (or to send something, which is
  // read and dropped).
  void Watch(Stream& stream) {
    stream.watching = true;
    stream.socket.async_wait(tcp::socket::wait_read, WatchDone{this, &stream});
  }

  void Watched(Stream& stream, const error_code& ec) {
    stream.watching = false;
    if (stream.ended) {
      Forget(stream);
      return;
    }
    if (ec) {
      // Cancelled by a drop or a stop: a write in progress ends the stream.
      if (!stream.writing) End(stream);
      return;
    }
    char sink[512];
    for (;;) {
      error_code read_ec;
      stream.socket.read_some(net::buffer(sink), read_ec);
      if (read_ec == net::error::would_block || read_ec == net::error::try_again) break;
      if (read_ec) {
        End(stream);  // closed or reset
        return;
      }
    }
    Watch(stream);
  }

  // Ends a stream: the viewer sees the end of the response, and the stream
  // leaves the open count at once; its record goes once its pending
  // operations have completed.
  void End(Stream& stream) {
    if (stream.ended) return;
    stream.ended = true;
    error_code ec;
    stream.socket.shutdown(tcp::socket::shutdown_both, ec);
    stream.socket.close(ec);
    open_.fetch_sub(1, std::memory_order_relaxed);
    Forget(stream);
  }

  // Removes an ended stream's record once nothing refers to it.
  void Forget(Stream& stream) {
    if (stream.writing || stream.watching) return;
    if (pass_running_ && pass_next_ == stream.self) ++pass_next_;
    streams_.erase(stream.self);
  }

  // Hands what is new to every stream, a slice of them at a time, so that
  // what else waits for this thread (a post's answer, a new connection, a
  // write that has finished) waits for one slice rather than for all of its
  // streams. A change that comes during a pass starts another once it is
  // done, for the streams it has passed already.
  void Pass() {
    for (std::size_t n = 0; n < kPassSlice && pass_next_ != streams_.end(); ++n) {
      Stream& stream = *pass_next_++;  // Pump may end the stream
      if (stream.ended) continue;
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
    sweep_.async_wait([this](const error_code& ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      for (auto it = streams_.begin(); it != streams_.end();) {
        Stream& stream = *it++;
        if (stream.ended) continue;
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
  net::io_context& io_;
  net::steady_timer sweep_;
  std::shared_ptr<const HistoryStore> store_ = std::make_shared<HistoryStore>();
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

ThreadStreams::ThreadStreams(net::io_context& io, const EventStreamLimits& limits,
                             GatewayMetrics* metrics, std::atomic<std::size_t>& open)
    : impl_(std::make_unique<Impl>(io, limits, metrics, open)) {}

ThreadStreams::~ThreadStreams() = default;

void ThreadStreams::Start() { impl_->Start(); }
void ThreadStreams::Apply(const StreamedHistory& history) { impl_->Apply(history); }
void ThreadStreams::Adopt(tcp::socket socket, StreamStart start, std::string prelude) {
  impl_->Adopt(std::move(socket), start, std::move(prelude));
}
void ThreadStreams::CloseAll() { impl_->CloseAll(); }
void ThreadStreams::AbortAll() { impl_->AbortAll(); }
void ThreadStreams::CloseLeft() { impl_->CloseLeft(); }

}  // namespace velmorin::web
