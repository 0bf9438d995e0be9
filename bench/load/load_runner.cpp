#include "bench/load/load_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmorin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The duration must not be negative, as the cast to unsigned would make it huge; steady_clock
// guarantees that for a later reading minus an earlier one.
std::uint64_t Nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A connected blocking socket to host:port, or -1 with the reason in `why`.
int ConnectTo(const std::string& host, std::uint16_t port, std::string* why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *why = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Addresses are tried in the resolver's order and the first that accepts wins; a failed one
  // resets fd to -1, so running out of addresses returns -1.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    *why = "connect: " + std::system_category().message(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    // Without TCP_NODELAY the kernel may hold back a small request until earlier data is
    // acknowledged, which would show up as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

struct Connection {
  int fd = -1;
  bool dead = false;
  std::unique_ptr<ProtocolStream> stream;
  std::string out;
  std::size_t out_sent = 0;
  bool watching_out = false;
  std::vector<std::uint8_t> in;
  std::size_t rd = 0, wr = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t issued = 0;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> in_flight;
  Clock::time_point due{};  // paced: when the next call is due
};

struct Shared {
  const RunOptions& options;
  LiveCounters& live;
  // Calls handed out across all workers. It can pass options.calls, since a worker learns that
  // none are left by a claim that fails.
  std::atomic<std::uint64_t> claimed{0};
  Clock::time_point start;
  Clock::time_point deadline;  // duration mode
  std::latch connected;
  std::latch started{1};
  std::mutex mu;  // guards what workers hand back
  std::string failure;
};

class Worker final : public Completions {
 public:
  Worker(Shared& shared, int first, int count, std::uint64_t seed)
      : shared_(shared), options_(shared.options), first_(first), count_(count), rng_(seed | 1) {}

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    Connect();
    // Counted down after a failed connect too, or RunLoad would wait forever.
    shared_.connected.count_down();
    shared_.started.wait();
    if (!failed_) Loop();
  }

  // After the run: fds stay open until Close.
  void Close() {
    for (Connection& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    if (epoll_ >= 0) ::close(epoll_);
    epoll_ = -1;
  }

  // Written by the worker's thread alone and read by RunLoad after the join, so it needs no lock.
  RunResult result;
  Clock::time_point last_done{};

 private:
  void Connect() {
    // The size depends on the connections of the whole run, not of this worker. With both streams
    // wanting 64 KiB, more than 256 connections get 64 KiB each, fewer get 256 KiB.
    const std::size_t buffer = options_.connections > 256 ? 16 * 1024 : 256 * 1024;
    conns_.resize(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) {
      Connection& c = conns_[static_cast<std::size_t>(i)];
      std::string why;
      c.fd = ConnectTo(options_.host, options_.port, &why);
      if (c.fd < 0) {
        std::lock_guard hold(shared_.mu);
        if (shared_.failure.empty()) shared_.failure = why;
        failed_ = true;
        return;
      }
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      c.stream = MakeStream(options_.protocol, options_.workload);
      c.in.resize(std::max(buffer, c.stream->WantedBytes()));
      epoll_event ev{};
      ev.events = EPOLLIN;
      // Events carry the index into conns_, which is sized once above and never resized, so
      // indexes and pointers to connections stay valid.
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
      ++result.connected;
    }
  }

  // Answering true in total-calls mode uses up one claim, so the caller must then issue the call.
  // A per-connection limit takes precedence over a total.
  bool MayIssue(Connection& c) {
    if (stopping_) return false;
    if (options_.calls_per_connection > 0) return c.issued < options_.calls_per_connection;
    if (options_.calls > 0) {
      if (shared_.claimed.fetch_add(1, std::memory_order_relaxed) < options_.calls) return true;
      stopping_ = true;
      return false;
    }
    return true;
  }

  CallKind NextKind() {
    if (options_.fill) return CallKind::kFill;
    if (options_.send_share <= 0) return CallKind::kGet;
    if (options_.send_share >= 1) return CallKind::kSend;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    // The top 53 bits scaled by 2^-53 give a value in [0, 1); with send_share 0.25, values below
    // 0.25 become sends.
    return static_cast<double>(rng_ >> 11) * 0x1.0p-53 < options_.send_share ? CallKind::kSend
                                                                             : CallKind::kGet;
  }

  void TopUp(Connection& c) {
    if (paced_) {
      Flush(c);
      return;
    }
    while (!c.dead && static_cast<int>(c.in_flight.size()) < options_.pipeline && MayIssue(c)) {
      const std::uint64_t seq = c.next_seq++;
      c.stream->AppendRequest(NextKind(), seq, c.out);
      c.in_flight.emplace_back(seq, Clock::now());
      ++c.issued;
    }
    Flush(c);
  }

  void Flush(Connection& c) {
    while (!c.dead && c.out_sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Broken(c);
      return;
    }
    const bool pending = c.out_sent < c.out.size();
    if (!pending) {
      c.out.clear();
      c.out_sent = 0;
    }
    // EPOLLOUT is watched only while bytes are left over; epoll is level-triggered, so an idle
    // writable socket would otherwise wake the loop constantly.
    if (!c.dead && pending != c.watching_out) {
      epoll_event ev{};
      ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
      ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      c.watching_out = pending;
    }
  }

  void Broken(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    // Each unanswered call counts as an error, plus one for the connection itself: 3 in flight
    // give 4. The fd stays open for Close.
    result.errors += c.in_flight.size() + 1;
    shared_.live.errors.fetch_add(c.in_flight.size() + 1, std::memory_order_relaxed);
    c.in_flight.clear();
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void Readable(Connection& c) {
    // recv needs room, since a zero-length read returns 0 and would look like a closed connection.
    // Consumed space is reclaimed first; the buffer grows only when one unfinished item fills it.
    if (c.wr == c.in.size()) {
      if (c.rd > 0) {
        std::memmove(c.in.data(), c.in.data() + c.rd, c.wr - c.rd);
        c.wr -= c.rd;
        c.rd = 0;
      } else {
        c.in.resize(std::max(c.in.size() * 2, c.stream->WantedBytes()));
      }
    }
    // One read per wake keeps a busy connection from starving others; epoll reports again whatever
    // is left in the socket.
    const ssize_t n = ::recv(c.fd, c.in.data() + c.wr, c.in.size() - c.wr, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Broken(c);
      return;
    }
    c.wr += static_cast<std::size_t>(n);
    if (counting_) {
      result.reply_bytes += static_cast<std::uint64_t>(n);
      shared_.live.reply_bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    current_ = &c;
    // One reading serves every call completed by this data, so parsing time is not charged to the
    // later ones.
    now_ = Clock::now();
    const std::size_t used = c.stream->Consume(c.in.data() + c.rd, c.wr - c.rd, *this);
    current_ = nullptr;
    if (used == SIZE_MAX) {
      Broken(c);
      return;
    }
    c.rd += used;
    if (c.rd == c.wr) c.rd = c.wr = 0;
    // Refilling after the whole parse lets requests that replace several answered calls go out in
    // one send.
    TopUp(c);
  }

  void Done(std::uint64_t seq, std::uint64_t history, bool error) override {
    Connection& c = *current_;
    auto it = std::find_if(c.in_flight.begin(), c.in_flight.end(),
                           [seq](const auto& f) { return f.first == seq; });
    if (it == c.in_flight.end()) return;
    const Clock::time_point sent = it->second;
    *it = c.in_flight.back();
    c.in_flight.pop_back();
    // Past the deadline a call still leaves in_flight, so that the drain can end, but it is not
    // measured.
    if (!counting_) return;
    result.latency.Record(Nanos(now_ - sent));
    ++result.calls;
    result.last_history = history;
    last_done = now_;
    shared_.live.calls.fetch_add(1, std::memory_order_relaxed);
    if (error) {
      ++result.errors;
      shared_.live.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Paced: issues the calls that are due, in the order they fall due (every
  // connection has the same period, so the order never changes); returns
  // how long until the next one.
  Clock::duration IssueDue(Clock::time_point now) {
    while (!due_.empty()) {
      Connection& c = conns_[static_cast<std::size_t>(due_.front())];
      if (c.due > now) return c.due - now;
      const int index = due_.front();
      due_.pop_front();
      if (c.dead) continue;
      if (static_cast<int>(c.in_flight.size()) < options_.pipeline && MayIssue(c)) {
        const std::uint64_t seq = c.next_seq++;
        c.stream->AppendRequest(NextKind(), seq, c.out);
        c.in_flight.emplace_back(seq, now);
        ++c.issued;
        Flush(c);
      }
      c.due += period_;
      // Far behind (the tool itself was held up): no burst to catch up.
      if (c.due + period_ < now) c.due = now;
      due_.push_back(index);
    }
    return std::chrono::milliseconds(10);
  }

  void Loop() {
    const bool timed = options_.calls == 0 && options_.calls_per_connection == 0;
    if (paced_) {
      period_ = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / options_.rate));
      for (int i = 0; i < count_; ++i) {
        Connection& c = conns_[static_cast<std::size_t>(i)];
        c.due = shared_.start + period_ * (first_ + i) / std::max(1, options_.connections);
        due_.push_back(i);
      }
    } else {
      for (Connection& c : conns_) TopUp(c);
    }
    Clock::time_point drain_until{};
    std::vector<epoll_event> events(256);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::duration wait = std::chrono::milliseconds(10);
      if (paced_ && !stopping_) wait = std::min(wait, IssueDue(now));
      if (timed && !stopping_ && now >= shared_.deadline) {
        stopping_ = true;
        counting_ = false;
      }
      if (stopping_) {
        if (drain_until == Clock::time_point{}) {
          drain_until = now + std::chrono::duration_cast<Clock::duration>(options_.drain);
        }
        bool busy = false;
        for (const Connection& c : conns_) busy = busy || (!c.dead && !c.in_flight.empty());
        if (!busy || now >= drain_until) break;
      } else if (!timed) {
        bool live = false;
        for (const Connection& c : conns_) live = live || !c.dead;
        if (!live) break;
      }
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      const timespec timeout{static_cast<time_t>(nanos / 1'000'000'000),
                             static_cast<long>(nanos % 1'000'000'000)};
      const int n =
          ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      for (int i = 0; i < n; ++i) {
        Connection& c = conns_[events[static_cast<std::size_t>(i)].data.u32];
        if (c.dead) continue;
        const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if ((what & EPOLLOUT) != 0) Flush(c);
        if ((what & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) Readable(c);
      }
      if (!timed && !stopping_ && options_.calls_per_connection > 0) {
        bool all = true;
        for (const Connection& c : conns_) {
          all =
              all && (c.dead || (c.issued >= options_.calls_per_connection && c.in_flight.empty()));
        }
        if (all) break;
      }
    }
    // Calls that did not answer within the drain count as errors.
    for (Connection& c : conns_) {
      if (!c.dead && !c.in_flight.empty() && counting_) result.errors += c.in_flight.size();
    }
  }

  Shared& shared_;
  const RunOptions& options_;
  const bool paced_ = options_.rate > 0;
  int first_;  // the index of its first connection among all
  int count_;
  Clock::duration period_{};
  std::deque<int> due_;  // paced: its connections, in the order their calls fall due
  std::uint64_t rng_;
  int epoll_ = -1;
  std::vector<Connection> conns_;
  bool failed_ = false;
  bool stopping_ = false;
  bool counting_ = true;
  Connection* current_ = nullptr;
  Clock::time_point now_{};
};

}  // namespace

RunResult RunLoad(const RunOptions& options, LiveCounters& live) {
  const int threads = std::max(1, std::min(options.threads, options.connections));
  Shared shared{options, live, {}, {}, {}, std::latch(threads), std::latch(1), {}, {}};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    const int first = options.connections * t / threads;
    const int last = options.connections * (t + 1) / threads;
    workers.push_back(std::make_unique<Worker>(
        shared, first, last - first, 0x9E3779B97F4A7C15ull * static_cast<unsigned>(t + 1)));
  }
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->Run(); });
  shared.connected.wait();
  shared.start = Clock::now();
  shared.deadline = shared.start + std::chrono::duration_cast<Clock::duration>(options.duration);
  live.running = true;
  shared.started.count_down();
  for (auto& t : running) t.join();
  live.running = false;

  RunResult total;
  total.failure = shared.failure;
  Clock::time_point end = shared.start;
  for (auto& w : workers) {
    total.calls += w->result.calls;
    total.errors += w->result.errors;
    total.reply_bytes += w->result.reply_bytes;
    total.connected += w->result.connected;
    total.latency.Add(w->result.latency);
    if (w->last_done > end) {
      end = w->last_done;
      total.last_history = w->result.last_history;
    }
  }
  const bool timed = options.calls == 0 && options.calls_per_connection == 0;
  if (timed) end = shared.deadline;
  total.seconds = std::chrono::duration<double>(end - shared.start).count();
  if (options.before_close) options.before_close();
  for (auto& w : workers) w->Close();
  return total;
}

bool ResetRedisKey(const std::string& host, std::uint16_t port, const std::string& key,
                   std::string* why) {
  const int fd = ConnectTo(host, port, why);
  if (fd < 0) return false;
  const std::string command =
      "*2\r\n$3\r\nDEL\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
  // A partial send counts as failure. The socket is blocking, so the recv below waits for the
  // reply, whose text is not parsed.
  bool ok = ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(command.size());
  char answer[64];
  ok = ok && ::recv(fd, answer, sizeof answer, 0) > 0;
  if (!ok) *why = "no answer to DEL";
  ::close(fd);
  return ok;
}

}  // namespace velmorin::bench
