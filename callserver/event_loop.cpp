#include "callserver/event_loop.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "callserver/console.h"
#include "callserver/thread_names.h"

namespace velmorin::callserver {

namespace {

// "<step>: <system text>" for the errno value `error`.
Error SystemError(const char* step, int error) {
  return Error::Text(std::string(step) + ": " + std::system_category().message(error));
}

}  // namespace

EventLoop::EventLoop(const ServiceTable& table, asio::thread_pool& call_pool,
                     std::function<void()> on_connection_end)
    : table_(table), call_pool_(call_pool), on_connection_end_(std::move(on_connection_end)) {
  // A turn lists a connection once for each thing that happened to it, so
  // these lists grow with the turn's events; room for a busy turn of a few
  // connections up front keeps the steady calls of a lightly loaded loop
  // from growing them now and then, which would be an allocation per call
  // in the rare turn that outgrew every turn before it.
  flush_.reserve(kTurnListRoom);
  touched_.reserve(kTurnListRoom);
  taken_.reserve(kTurnListRoom);
  inbox_.reserve(kTurnListRoom);
}

std::unique_ptr<EventLoop> EventLoop::Start(const ServiceTable& table, asio::thread_pool& call_pool,
                                            IoBackendKind kind, unsigned index, Error& error,
                                            std::function<void()> on_connection_end) {
  std::unique_ptr<EventLoop> loop(new EventLoop(table, call_pool, std::move(on_connection_end)));
  error = loop->Setup(kind, index);
  if (error) return nullptr;
  return loop;
}

Error EventLoop::Setup(IoBackendKind kind, unsigned index) {
  // Blocking on purpose: a ring's read of it then waits instead of failing,
  // and epoll reads it only when it is readable.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return SystemError("eventfd", errno);
  std::promise<int> started;
  std::future<int> made = started.get_future();
  try {
    thread_ = std::thread([this, kind, index, &started] {
      NameCurrentThread("loop-" + std::to_string(index));
      // A ring is made on the thread that uses it.
      errno = 0;
      backend_ = IoBackend::Make(kind, wake_fd_);
      if (backend_) kind_ = backend_->kind();
      const bool ok = backend_ != nullptr;
      started.set_value(ok ? 0 : (errno != 0 ? errno : EINVAL));
      if (ok) Run();
    });
  } catch (const std::system_error& e) {
    return SystemError("thread", e.code().value());
  }
  if (const int failed = made.get(); failed != 0) {
    thread_.join();
    return SystemError("I/O back end", failed);
  }
  return {};
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    Stop();
    Join();
  }
  std::lock_guard<std::mutex> hold(inbox_mu_);
  // Connections handed over after the thread had stopped end here.
  for (Delivery& delivery : inbox_) {
    if (delivery.kind == Delivery::Kind::kAdopt) ::close(delivery.fd);
    if (delivery.moved) ::close(delivery.moved->channel().fd);
  }
  inbox_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void EventLoop::Stop() {
  stopping_ = true;
  std::lock_guard<std::mutex> hold(inbox_mu_);
  Wake();
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

IoBackendKind EventLoop::kind() const { return kind_; }

namespace {

std::int64_t ThreadCpuNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

unsigned EventLoop::load() const {
  const std::int64_t until = load_until_.load(std::memory_order_acquire);
  const std::int64_t now = SteadyNanoseconds(std::chrono::steady_clock::now());
  // A loop that has not ended a window for two windows' time has slept.
  const std::int64_t window = std::chrono::nanoseconds(kLoadWindow).count();
  if (now - until > 2 * window) return 0;
  return load_.load(std::memory_order_relaxed);
}

void EventLoop::Run() {
  window_start_ = std::chrono::steady_clock::now();
  window_cpu_ = ThreadCpuNanoseconds();
  while (!stopping_.load(std::memory_order_relaxed)) {
    backend_->Turn(*this);
    // Responses ready this turn go out, each connection's in one send. A
    // flush may ask for another (a connection that reads again after
    // backpressure), which joins the list.
    for (std::size_t i = 0; i < flush_.size(); ++i) {
      ServerConnection* connection = flush_[i];
      connection->set_wants_flush(false);
      connection->Flush();
      touched_.push_back(connection);
    }
    flush_.clear();
    Sweep();
    if (!moving_.empty()) AdvanceMoves();
    if (give_back_count_ != 0 && moving_.empty()) {
      // Gives back, once nothing else is on its way.
      StartMoves(*give_back_to_, give_back_count_);
      give_back_count_ = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kLoadWindow) EndWindow(now);
  }
  // Stopped: the sockets left are closed, and the back end goes before the
  // connections whose channels it may still refer to.
  for (auto& connection : connections_) {
    if (!connection->channel().closing) ::close(connection->channel().fd);
  }
  backend_.reset();
  connections_.clear();
}

void EventLoop::EndWindow(std::chrono::steady_clock::time_point now) {
  // The thread's CPU time, not its time out of the wait: the kernel does
  // much of a turn's work (the sends and receives) inside the wait.
  const std::int64_t cpu = ThreadCpuNanoseconds();
  const std::int64_t window = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start_).count());
  const auto load =
      static_cast<unsigned>(std::clamp<std::int64_t>((cpu - window_cpu_) * 1000 / window, 0, 1000));
  const double calls_per_connection = connections_.empty()
                                          ? 0.0
                                          : static_cast<double>(window_calls_) * 1e9 /
                                                static_cast<double>(window) /
                                                static_cast<double>(connections_.size());
  window_cpu_ = cpu;
  window_calls_ = 0;
  load_.store(load, std::memory_order_relaxed);
  load_until_.store(SteadyNanoseconds(now), std::memory_order_release);
  window_start_ = now;

  ConnectionLoops* set = set_.load(std::memory_order_acquire);
  if (set == nullptr) return;
  const bool overloaded = load >= set->placement().overloaded;
  // The first window of an overload may hold the callers' own start, and a
  // window in which connections came or went is not comparable with the
  // next: a move is judged against two steady windows before it.
  const bool same_connections = window_connections_ == connections_.size();
  window_connections_ = connections_.size();
  overloaded_windows_ = overloaded && same_connections ? overloaded_windows_ + 1 : 0;
  const bool steadily_overloaded = overloaded_windows_ >= 3;
  // Calls are judged over two windows, before a move and after it: one
  // window's pace of calls varies too much with the callers' own.
  const double two_windows_calling = (was_calling_ + calls_per_connection) / 2;
  was_calling_ = calls_per_connection;
  switch (trial_) {
    case Trial::kMoving:
      // The window that ended saw the move; the next one is the first whole
      // window after it.
      if (moving_.empty()) trial_ = Trial::kSettled;
      return;
    case Trial::kSettled:
      trial_ = Trial::kJudging;
      return;
    case Trial::kJudging:
      trial_ = Trial::kNone;
      if (MovePaid(trial_record_, two_windows_calling)) {
        // Once more over the next two windows: a rise that the callers'
        // own pace gave does not last as one the move gave does.
        if (!trial_confirming_) {
          trial_confirming_ = true;
          trial_ = Trial::kSettled;
          return;
        }
        pause_ = kFirstPause;
        break;  // and perhaps moves more at once
      }
      {
        Delivery delivery;
        delivery.kind = Delivery::Kind::kGiveBack;
        delivery.from = this;
        delivery.count = trial_record_.moved;
        trial_target_->Deliver(std::move(delivery));
      }
      pause_until_ = now + pause_;
      pause_ = std::min(pause_ * 2, kLongestPause);
      return;
    case Trial::kNone:
      break;
  }
  if (!steadily_overloaded || !moving_.empty() || connections_.size() < 2 || now < pause_until_) {
    return;
  }
  EventLoop* target = set->RoomFor(*this);
  if (target == nullptr) return;
  const std::size_t connections = connections_.size();
  // A quarter of the connections, at least one.
  const std::size_t moved = StartMoves(*target, std::max<std::size_t>(1, connections / 4));
  if (moved == 0) return;
  trial_ = Trial::kMoving;
  trial_confirming_ = false;
  trial_target_ = target;
  trial_record_ = MoveTrial{two_windows_calling, connections, moved};
}

std::size_t EventLoop::StartMoves(EventLoop& target, std::size_t wanted) {
  for (auto& owned : connections_) {
    if (moving_.size() >= wanted) break;
    ServerConnection* connection = owned.get();
    if (!connection->Movable() || connection->moving()) continue;
    connection->set_moving(true);
    backend_->SetReceiving(connection->channel(), false);
    moving_.push_back(connection);
  }
  moving_to_ = &target;
  const std::size_t chosen = moving_.size();
  if (chosen != 0) AdvanceMoves();
  return chosen;
}

void EventLoop::AdvanceMoves() {
  std::size_t kept = 0;
  for (ServerConnection* connection : moving_) {
    Channel& channel = connection->channel();
    if (!connection->Movable()) {
      // The peer left, or reading ended, before it could be handed over.
      connection->StayAfterAll();
      touched_.push_back(connection);
      continue;
    }
    // Reading was asked for again meanwhile: stopped once more.
    if (channel.want_receive) backend_->SetReceiving(channel, false);
    if (!connection->Quiet() || channel.receive_armed || channel.send_waiting ||
        channel.registered != 0) {
      moving_[kept++] = connection;  // still answering, or the back end still holds it
      continue;
    }
    Delivery delivery;
    delivery.kind = Delivery::Kind::kMoveIn;
    delivery.moved = Take(connection);
    moving_to_->Deliver(std::move(delivery));
  }
  moving_.resize(kept);
  Sweep();
}

std::unique_ptr<ServerConnection> EventLoop::Take(ServerConnection* connection) {
  const std::size_t slot = connection->channel().slot;
  if (slot + 1 != connections_.size()) {
    std::swap(connections_[slot], connections_.back());
    connections_[slot]->channel().slot = slot;
  }
  std::unique_ptr<ServerConnection> taken = std::move(connections_.back());
  connections_.pop_back();
  count_.store(connections_.size(), std::memory_order_relaxed);
  return taken;
}

void EventLoop::Sweep() {
  if (touched_.empty()) return;
  // One turn can list a connection several times: A, B, A becomes A, B. With a duplicate left in,
  // Finished would be called on a connection that Destroy had just freed.
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  for (ServerConnection* connection : touched_) {
    if (connection->Finished()) Destroy(connection);
  }
  touched_.clear();
}

void EventLoop::Destroy(ServerConnection* connection) {
  if (connection->moving()) {
    // It ended on its way to another loop.
    moving_.erase(std::find(moving_.begin(), moving_.end(), connection));
  }
  Take(connection).reset();
  if (on_connection_end_) on_connection_end_();
}

void EventLoop::Adopt(int fd, const ServiceTable* table) {
  Delivery delivery;
  delivery.kind = Delivery::Kind::kAdopt;
  delivery.fd = fd;
  delivery.table = table != nullptr ? table : &table_;
  Deliver(std::move(delivery));
}

void EventLoop::AskFlush(ServerConnection& connection) {
  if (connection.wants_flush()) return;
  connection.set_wants_flush(true);
  flush_.push_back(&connection);
}

void EventLoop::RunOnPool(ServerConnection& connection, OwedResponse owed, MethodLookup found) {
  asio::post(call_pool_, [this, connection = &connection, owed = std::move(owed),
                          found = std::move(found)]() mutable {
    // The exception's text becomes the call's error, so the call still comes back as finished. The
    // connection pointer is only carried along here, not dereferenced on the pool thread.
    try {
      owed.error = ServiceTable::Call(found, *owed.records);
    } catch (const std::exception& e) {
      owed.error = Error::Text(e.what());
    }
    Delivery delivery;
    delivery.kind = Delivery::Kind::kCallFinished;
    delivery.connection = connection;
    delivery.owed = std::move(owed);
    Deliver(std::move(delivery));
  });
}

void EventLoop::ReportFailure(ServerConnection& connection, std::string text) {
  asio::post(call_pool_, [this, connection = &connection, text = std::move(text)] {
    WriteTimestampedStderrLine(text);
    Delivery delivery;
    delivery.kind = Delivery::Kind::kFailureReported;
    delivery.connection = connection;
    Deliver(std::move(delivery));
  });
}

void EventLoop::Deliver(Delivery delivery) {
  // The wake-up is written under the lock, so that once the loop has taken
  // a delivery nothing of its sender touches the loop any more (a test may
  // then destroy it).
  std::lock_guard<std::mutex> hold(inbox_mu_);
  inbox_.push_back(std::move(delivery));
  if (!woken_) {
    woken_ = true;
    Wake();
  }
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EventLoop::Woken() {
  {
    std::lock_guard<std::mutex> hold(inbox_mu_);
    taken_.swap(inbox_);
    woken_ = false;
  }
  for (Delivery& delivery : taken_) {
    switch (delivery.kind) {
      case Delivery::Kind::kAdopt: {
        auto connection = std::make_unique<ServerConnection>(delivery.fd, *delivery.table, *this);
        ServerConnection* added = connection.get();
        added->channel().slot = connections_.size();
        connections_.push_back(std::move(connection));
        count_.store(connections_.size(), std::memory_order_relaxed);
        added->Start();
        touched_.push_back(added);
        break;
      }
      case Delivery::Kind::kCallFinished:
        delivery.connection->CallFinished(std::move(delivery.owed));
        touched_.push_back(delivery.connection);
        break;
      case Delivery::Kind::kFailureReported:
        delivery.connection->FailureReported();
        touched_.push_back(delivery.connection);
        break;
      case Delivery::Kind::kGiveBack:
        give_back_to_ = delivery.from;
        give_back_count_ = delivery.count;
        break;
      case Delivery::Kind::kMoveIn: {
        ServerConnection* arrived = delivery.moved.get();
        arrived->channel().slot = connections_.size();
        connections_.push_back(std::move(delivery.moved));
        count_.store(connections_.size(), std::memory_order_relaxed);
        arrived->ArriveAt(*this);
        touched_.push_back(arrived);
        break;
      }
    }
  }
  // Emptied with its storage kept, so that the next wake-up allocates nothing.
  taken_.clear();
}

ServerConnection& EventLoop::Of(Channel& channel) {
  return *static_cast<ServerConnection*>(channel.owner);
}

void EventLoop::Received(Channel& channel, codec::Bytes bytes) {
  ServerConnection& connection = Of(channel);
  connection.Received(bytes);
  touched_.push_back(&connection);
}

void EventLoop::ReceiveEnded(Channel& channel, int error) {
  ServerConnection& connection = Of(channel);
  connection.ReceiveEnded(error);
  touched_.push_back(&connection);
}

void EventLoop::Sent(Channel& channel, long result) {
  ServerConnection& connection = Of(channel);
  connection.Sent(result);
  touched_.push_back(&connection);
}

void EventLoop::Released(Channel& channel) {
  ServerConnection& connection = Of(channel);
  connection.Released();
  touched_.push_back(&connection);
}

ConnectionLoops::ConnectionLoops(const ServiceTable& table, asio::thread_pool& call_pool,
                                 unsigned count, IoBackendKind kind,
                                 std::function<void()> on_connection_end, LoopPlacement placement)
    : placement_(placement) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    auto loop = EventLoop::Start(table, call_pool, kind, i, setup_error_, on_connection_end);
    if (!loop) break;
    loops_.push_back(std::move(loop));
  }
  if (loops_.size() > 1) {
    for (auto& loop : loops_) loop->JoinSet(this);
  }
}

ConnectionLoops::~ConnectionLoops() {
  for (auto& loop : loops_) loop->Stop();
  for (auto& loop : loops_) loop->Join();
}

void ConnectionLoops::Adopt(int fd, const ServiceTable* table) {
  EventLoop* chosen = nullptr;
  unsigned least = 0;
  for (auto& loop : loops_) {
    const unsigned load = loop->load();
    if (load < placement_.roomy) {
      chosen = loop.get();
      break;
    }
    if (chosen == nullptr || load < least) {
      chosen = loop.get();
      least = load;
    }
  }
  chosen->Adopt(fd, table);
}

std::vector<std::size_t> ConnectionLoops::ConnectionCounts() const {
  std::vector<std::size_t> counts;
  for (const auto& loop : loops_) counts.push_back(loop->connection_count());
  return counts;
}

EventLoop* ConnectionLoops::RoomFor(const EventLoop& from) const {
  EventLoop* chosen = nullptr;
  unsigned least = placement_.roomy;
  for (const auto& loop : loops_) {
    if (loop.get() == &from) continue;
    const unsigned load = loop->load();
    if (load < least) {
      chosen = loop.get();
      least = load;
    }
  }
  return chosen;
}

}  // namespace velmorin::callserver
