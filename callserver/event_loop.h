// One event loop: a thread that owns a set of connections and does all of
// their socket I/O through one back end (io_uring or epoll, io_backend.h).
//
// Ownership: the loop owns its connections, from Adopt until they have
// ended, and its back end. A connection never moves to another loop.
//
// Threads: everything a connection does runs on its loop's thread, so
// connections need no locks and hand nothing across threads on the way from
// a request to its response. Only three things cross: Adopt (any thread
// gives the loop a new socket), the calls that run on the call pool, and the
// encoding-failure line, which is written on the pool because console writes
// may block.
//
// How completions come back: a call that ran on the pool, or a written
// failure line, is put in the loop's inbox under a mutex, and the loop is
// woken through an eventfd; a wake-up is written only when the inbox was
// empty, so many completions during one turn cost one wake-up, and the loop
// takes the whole inbox at once.
//
// A turn: the back end hands prepared work to the kernel and waits for
// events, then reports them all (bytes received, sends finished, wake-ups);
// then every connection that has responses ready sends them, each in one
// send; then connections that have ended are destroyed.
//
// Back end: the kind is chosen once per process by ProbeIoBackend(), or given
// by a test. A loop whose ring cannot be made uses epoll.
//
// The loop must be destroyed only when no call of its connections is on the
// call pool any more (for example, after the pool has been joined, or once
// every connection has ended).
//
// Setting up: a loop needs two descriptors (its eventfd, and its ring or its
// epoll instance) and a thread. When any of them cannot be had, Start gives
// back an error value naming the step and the system's text; nothing is
// thrown. The thread is named "loop-N" (N the index given), so that top -H
// and ps -L tell the loops apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "callserver/io_backend.h"
#include "callserver/server_connection.h"
#include "callserver/service_table.h"

namespace velmorin::callserver {

class EventLoop final : private IoEvents {
 public:
  // Sets up the loop numbered `index` and starts its thread; null, with
  // `error` set, when it cannot be set up. `on_connection_end`, if given, is
  // called on the loop's thread each time a connection has ended.
  static std::unique_ptr<EventLoop> Start(const ServiceTable& table, asio::thread_pool& call_pool,
                                          IoBackendKind kind, unsigned index, Error& error,
                                          std::function<void()> on_connection_end = {});
  // Stops the thread and closes the connections left.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the connected socket `fd` from now on, with the calls of the
  // loop's table or of `table` (which must outlive the connection). Any thread.
  void Adopt(int fd, const ServiceTable* table = nullptr);

  // The back end the loop runs on (known once the thread has started).
  IoBackendKind kind() const;

  // For the loop's connections, on its thread.
  IoBackend& backend() { return *backend_; }
  // `connection` has responses ready: it sends them at the end of this turn.
  void AskFlush(ServerConnection& connection);
  // Write storage that the loop's connections hand on to each other.
  WriteBuffer::Spares& write_spares() { return write_spares_; }
  // Where the loop's connections put their messages together.
  codec::PayloadBuffer& payload_scratch() { return payload_scratch_; }
  // Runs the call on the pool; it comes back through CallFinished.
  void RunOnPool(ServerConnection& connection, OwedResponse owed, MethodLookup found);
  // Writes the encoding-failure line on the pool; then FailureReported.
  void ReportFailure(ServerConnection& connection, std::string text);

 private:
  // What the inbox holds.
  struct Delivery {
    enum class Kind : std::uint8_t { kAdopt, kCallFinished, kFailureReported };
    Kind kind;
    int fd = -1;
    const ServiceTable* table = nullptr;
    ServerConnection* connection = nullptr;
    OwedResponse owed;
  };

  EventLoop(const ServiceTable& table, asio::thread_pool& call_pool,
            std::function<void()> on_connection_end);
  Error Setup(IoBackendKind kind, unsigned index);
  void Run();
  void Deliver(Delivery delivery);
  void Wake();
  void Sweep();
  void Destroy(ServerConnection* connection);
  static ServerConnection& Of(Channel& channel);

  // IoEvents.
  void Received(Channel& channel, codec::Bytes bytes) override;
  void ReceiveEnded(Channel& channel, int error) override;
  void Sent(Channel& channel, long result) override;
  void Released(Channel& channel) override;
  void Woken() override;

  const ServiceTable& table_;
  asio::thread_pool& call_pool_;
  const std::function<void()> on_connection_end_;
  int wake_fd_ = -1;

  // The loop thread's.
  std::unique_ptr<IoBackend> backend_;
  std::vector<std::unique_ptr<ServerConnection>> connections_;  // in no order
  std::vector<ServerConnection*> flush_;                        // asked to send this turn
  std::vector<ServerConnection*> touched_;                      // may have ended this turn
  std::vector<Delivery> taken_;                                 // the inbox, taken
  WriteBuffer::Spares write_spares_;
  codec::PayloadBuffer payload_scratch_;

  std::mutex inbox_mu_;
  std::vector<Delivery> inbox_;  // under inbox_mu_
  bool woken_ = false;           // under inbox_mu_: a wake-up is on its way
  std::atomic<bool> stopping_{false};
  std::atomic<IoBackendKind> kind_{IoBackendKind::kEpoll};
  std::thread thread_;
};

// A set of loops that new connections are handed to in turn.
//
// It sets up `count` loops (at least one), or as many as can be set up: the
// first loop that cannot be set up ends the setting up, and `setup_error()`
// says why. With no loop at all (`size()` 0) nothing may be adopted; the
// owner reports the error instead.
class ConnectionLoops {
 public:
  ConnectionLoops(const ServiceTable& table, asio::thread_pool& call_pool, unsigned count,
                  IoBackendKind kind = ProbeIoBackend(),
                  std::function<void()> on_connection_end = {});
  // Serves `fd` on the next loop (size() must not be 0). Any thread.
  void Adopt(int fd, const ServiceTable* table = nullptr);
  IoBackendKind kind() const { return loops_.front()->kind(); }
  // How many loops run.
  std::size_t size() const { return loops_.size(); }
  // Why the loop after the last one could not be set up; empty when all were.
  const Error& setup_error() const { return setup_error_; }

 private:
  Error setup_error_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmorin::callserver
