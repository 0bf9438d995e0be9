// The gateway's I/O threads and what lives on them: each thread has its own
// io_context, the HTTP connections (sessions) accepted onto it, and the
// event streams those connections became. A connection is served on one
// thread from its first byte to its last: what it allocates is that
// thread's, and an event stream goes on in the same socket.
//
// Connections are handed to a thread (Hand) without an allocation per
// connection: during a rush the accepting thread allocates little more than
// each socket's own record. The session registry lets a stop cut the
// sessions of every thread on their own threads, and the memory that ended
// sessions freed is given back once a rush is over (ReturnFreedMemory).
//
// Thread safety: size, context, streams, Hand, CancelSessions, open_sessions,
// open_streams and ReturnFreedMemory may be used from any thread; Enter and
// Leave from the session's own thread (or, for Leave, the thread that
// destroys pending work after Stop). Start once, then Stop once (the
// destructor stops).
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "web/event_streams.h"
#include "web/freed_memory_return.h"

namespace velmorin::web {

// One HTTP connection, as a stop sees it.
struct SessionEntry {
  boost::beast::tcp_stream& stream;
  bool reading = false;  // waiting for a request, not serving one
};

class IoThreads {
 public:
  // Starts the session of a connection handed to `thread`, on that thread.
  using SessionStarter = std::function<void(boost::asio::ip::tcp::socket, std::size_t thread)>;

  IoThreads(std::size_t count, const EventStreamLimits& limits, GatewayMetrics* metrics);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return threads_.size(); }
  boost::asio::io_context& context(std::size_t thread) { return threads_.at(thread)->io; }
  ThreadStreams& streams(std::size_t thread) { return threads_.at(thread)->streams; }
  // The thread whose context `executor` belongs to; size() when none.
  std::size_t ThreadOf(const boost::asio::any_io_executor& executor) const;

  void Start(SessionStarter start_session);
  // Ends the threads, closes the streams left and the connections no
  // session took up. What work was pending (sessions included) is destroyed
  // with the threads' contexts, in the destructor.
  void Stop();

  // A connection accepted for `thread` (its socket uses that thread's
  // context); counted as an open session from now on.
  void Hand(std::size_t thread, boost::asio::ip::tcp::socket socket);
  void Enter(std::size_t thread, SessionEntry* entry);
  void Leave(std::size_t thread, SessionEntry* entry);
  // Cuts the sessions of every thread (only those waiting for a request,
  // with `reading_only`), on their threads.
  void CancelSessions(bool reading_only);

  std::size_t open_sessions() const { return open_sessions_.load(); }
  std::atomic<std::size_t>& open_streams() { return open_streams_; }
  // Call at a steady pace (once a second).
  void ReturnFreedMemory() { freed_memory_.Tick(); }

 private:
  // Members in the order of their ending, backwards: the thread, then its
  // streams, then its context, whose pending work may hold sessions that
  // leave the registry, which goes last.
  struct Thread {
    Thread(const EventStreamLimits& limits, GatewayMetrics* metrics,
           std::atomic<std::size_t>& open_streams)
        : streams(io, limits, metrics, open_streams) {}
    std::unordered_set<SessionEntry*> sessions;  // used on the thread only
    // Accepted, not yet taken up by the thread.
    std::mutex mutex;
    std::vector<boost::asio::ip::tcp::socket> arrived;
    bool wake_sent = false;                            // the thread has been asked to take them
    std::vector<boost::asio::ip::tcp::socket> taking;  // the thread's, reused
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    ThreadStreams streams;
    std::thread thread;
  };

  void TakeArrived(std::size_t thread);

  const EventStreamLimits limits_;
  SessionStarter start_session_;
  std::atomic<std::size_t> open_sessions_{0};
  std::atomic<std::size_t> open_streams_{0};
  FreedMemoryReturn freed_memory_;  // counts the sessions that ended
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace velmorin::web
