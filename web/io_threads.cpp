/*
 * Runs one io_context per thread and moves accepted sockets onto them. Hand queues a socket under
 * the thread's mutex and wakes the thread, whose TakeArrived starts the sessions; these register
 * through Enter and Leave. The session sets have no lock, so work on them is posted to their own
 * thread while it runs.
 */
#include "web/io_threads.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace velmorin::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

IoThreads::IoThreads(std::size_t count, const EventStreamLimits& limits, GatewayMetrics* metrics)
    : limits_(limits) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    threads_.push_back(std::make_unique<Thread>(limits_, metrics, open_streams_));
  }
}

IoThreads::~IoThreads() { Stop(); }

// Matches by the context's address; size() means that the executor belongs to none of these
// threads, so check before indexing.
std::size_t IoThreads::ThreadOf(const net::any_io_executor& executor) const {
  const net::execution_context& context = net::query(executor, net::execution::context);
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (&threads_[i]->io == &context) return i;
  }
  return threads_.size();
}

void IoThreads::Start(SessionStarter start_session) {
  start_session_ = std::move(start_session);
  for (auto& thread : threads_) {
    thread->streams.Start();
    thread->thread = std::thread([&io = thread->io] { io.run(); });
  }
}

void IoThreads::Stop() {
  for (auto& thread : threads_) {
    // Not joinable when never started or already stopped, which lets the destructor call Stop
    // again.
    if (thread->thread.joinable()) {
      thread->work.reset();
      thread->io.stop();
      thread->thread.join();
      thread->streams.CloseLeft();
    }
    // Connections no session took up: closed while their context exists.
    thread->arrived.clear();
  }
}

void IoThreads::Hand(std::size_t index, tcp::socket socket) {
  // Counted before the session exists, so a socket still queued already shows as open; Leave takes
  // it off.
  open_sessions_.fetch_add(1);
  Thread& thread = *threads_.at(index);
  bool wake = false;
  {
    std::lock_guard lock(thread.mutex);
    thread.arrived.push_back(std::move(socket));
    // Only the first socket since the last TakeArrived posts a wake: three handed over before it
    // runs cost one post.
    wake = !std::exchange(thread.wake_sent, true);
  }
  if (wake) net::post(thread.io, [this, index] { TakeArrived(index); });
}

void IoThreads::TakeArrived(std::size_t index) {
  Thread& thread = *threads_[index];
  {
    std::lock_guard lock(thread.mutex);
    // Swapped out so that sessions start without the mutex held and Hand is not kept waiting.
    thread.taking.swap(thread.arrived);
    thread.wake_sent = false;
  }
  for (tcp::socket& socket : thread.taking) start_session_(std::move(socket), index);
  thread.taking.clear();
}

void IoThreads::Enter(std::size_t thread, SessionEntry* entry) {
  threads_[thread]->sessions.insert(entry);
}

void IoThreads::Leave(std::size_t thread, SessionEntry* entry) {
  threads_[thread]->sessions.erase(entry);
  open_sessions_.fetch_sub(1);
  freed_memory_.SessionEnded();
}

void IoThreads::CancelSessions(bool reading_only) {
  for (auto& thread : threads_) {
    net::post(thread->io, [&thread = *thread, reading_only] {
      for (SessionEntry* entry : thread.sessions) {
        // A cancelled read or write ends with operation_aborted; with reading_only, sessions busy
        // answering are left to finish.
        if (entry->reading || !reading_only) entry->stream.cancel();
      }
    });
  }
}

}  // namespace velmorin::web
