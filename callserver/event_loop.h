// One event loop: a thread that owns a set of connections and does all of
// their socket I/O through one back end (io_uring or epoll, io_backend.h).
//
// Ownership: the loop owns its connections, from Adopt until they have
// ended or have moved to another loop of its set, and its back end.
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
// Load: a loop measures the share of its time that its thread runs (its CPU
// time, in the kernel too), over windows of kLoadWindow, and
// publishes it for the placement of new connections (ConnectionLoops). A
// loop of a set that has been busier than LoopPlacement::overloaded for
// three windows in a row, serving the same connections, moves some of its connections (each once it
// is quiet, see ServerConnection) to the least busy loop that is under LoopPlacement::roomy: a
// quarter of them, at least one. The move is on trial (move_trial.h): when the connections left to
// the loop do not call more often in the first whole window after it, the loop was not what held
// them back, and the loop that took them gives as many back. A loop whose
// move was undone tries again only after a pause, kFirstPause, doubled at
// each undone move up to kLongestPause. So light load stays on few loops,
// each waking for many calls at once; heavy load spreads over as many as it
// needs; and callers that set the pace themselves keep a busy loop busy
// rather than waking more loops for the same calls.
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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "callserver/io_backend.h"
#include "callserver/move_trial.h"
#include "callserver/server_connection.h"
#include "callserver/service_table.h"

namespace velmorin::callserver {

class ConnectionLoops;

// The loads, in thousandths of a loop's time, that decide where connections
// go (see EventLoop and ConnectionLoops).
struct LoopPlacement {
  unsigned roomy = 500;       // a loop under it takes new and moved connections
  unsigned overloaded = 750;  // a loop over it moves connections away
};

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

  // Tells the thread to stop (Join waits for it; the destructor does both).
  void Stop();
  void Join();

  // The share of its time the loop spent awake over its last window, in
  // thousandths; 0 when it has slept since. Any thread.
  unsigned load() const;
  // How many connections the loop serves now. Any thread.
  std::size_t connection_count() const { return count_.load(std::memory_order_relaxed); }
  // The set whose other loops it may move connections to; set once, before
  // any connection is adopted. Any thread.
  void JoinSet(ConnectionLoops* set) { set_.store(set, std::memory_order_release); }

  // The windows over which load is measured.
  static constexpr std::chrono::milliseconds kLoadWindow{50};
  // The pauses after a move that did not pay.
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{4000};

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
  // A connection of the loop has received a call.
  void CountCall() { ++window_calls_; }

 private:
  // What the inbox holds.
  struct Delivery {
    enum class Kind : std::uint8_t { kAdopt, kCallFinished, kFailureReported, kMoveIn, kGiveBack };
    Kind kind;
    int fd = -1;
    const ServiceTable* table = nullptr;
    ServerConnection* connection = nullptr;
    OwedResponse owed;
    std::unique_ptr<ServerConnection> moved;  // kMoveIn
    EventLoop* from = nullptr;                // kGiveBack: the loop whose move did not pay
    std::size_t count = 0;                    // kGiveBack: how many it moved
  };
  // Where a move of the loop's own stands.
  enum class Trial : std::uint8_t {
    kNone,
    kMoving,   // its connections are on their way
    kSettled,  // they have gone: the first whole window after the move runs
    kJudging,  // the second one runs; at its end the two judge the move
  };
  // (A move judged paid is judged once more, over the two windows after.)

  EventLoop(const ServiceTable& table, asio::thread_pool& call_pool,
            std::function<void()> on_connection_end);
  Error Setup(IoBackendKind kind, unsigned index);
  void Run();
  void Deliver(Delivery delivery);
  void Wake();
  void Sweep();
  void Destroy(ServerConnection* connection);
  // Takes `connection` out of connections_ without ending it.
  std::unique_ptr<ServerConnection> Take(ServerConnection* connection);
  // Ends a load window at `now`, judges a move on trial, and moves
  // connections away when overloaded.
  void EndWindow(std::chrono::steady_clock::time_point now);
  // Starts moving up to `wanted` quiet connections to `target`; how many it
  // chose.
  std::size_t StartMoves(EventLoop& target, std::size_t wanted);
  // Hands over the connections being moved whose back end has let them go.
  void AdvanceMoves();
  static ServerConnection& Of(Channel& channel);

  // IoEvents.
  void Received(Channel& channel, codec::Bytes bytes) override;
  void ReceiveEnded(Channel& channel, int error) override;
  void Sent(Channel& channel, long result) override;
  void Released(Channel& channel) override;
  void Woken() override;

  static constexpr std::size_t kTurnListRoom = 64;  // entries each turn list has from the start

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
  std::vector<ServerConnection*> moving_;  // being handed to moving_to_
  EventLoop* moving_to_ = nullptr;
  std::chrono::steady_clock::time_point window_start_{};
  std::int64_t window_cpu_ = 0;         // the thread's CPU time when the window began (ns)
  std::int64_t window_calls_ = 0;       // calls received in the window
  unsigned overloaded_windows_ = 0;     // ended in a row, with the same connections
  std::size_t window_connections_ = 0;  // connections_.size() when the window began
  double was_calling_ = 0;              // calls per connection per second over the window before
  Trial trial_ = Trial::kNone;
  MoveTrial trial_record_;
  bool trial_confirming_ = false;  // judged paid once; the next judgement confirms it
  EventLoop* trial_target_ = nullptr;
  std::chrono::steady_clock::time_point pause_until_{};
  std::chrono::milliseconds pause_ = kFirstPause;
  EventLoop* give_back_to_ = nullptr;  // owed connections of a move that did not pay
  std::size_t give_back_count_ = 0;

  std::atomic<ConnectionLoops*> set_{nullptr};
  std::atomic<unsigned> load_{0};
  std::atomic<std::size_t> count_{0};        // connections_.size(), for other threads
  std::atomic<std::int64_t> load_until_{0};  // when the window of load_ ended (steady ns)

  std::mutex inbox_mu_;
  std::vector<Delivery> inbox_;  // under inbox_mu_
  bool woken_ = false;           // under inbox_mu_: a wake-up is on its way
  std::atomic<bool> stopping_{false};
  std::atomic<IoBackendKind> kind_{IoBackendKind::kEpoll};
  std::thread thread_;
};

// A set of loops that new connections are handed to.
//
// It sets up `count` loops (at least one), or as many as can be set up: the
// first loop that cannot be set up ends the setting up, and `setup_error()`
// says why. With no loop at all (`size()` 0) nothing may be adopted; the
// owner reports the error instead.
//
// Placement: a new connection goes to the first loop (in the order they were
// made) whose load is under LoopPlacement::roomy, or to the least busy one when
// none is; connections move off a loop that becomes overloaded (see
// EventLoop). At light load every connection is thus served by the first
// loop, which wakes once for all the calls that arrived together, instead of
// each of many loops waking for one.
class ConnectionLoops {
 public:
  ConnectionLoops(const ServiceTable& table, asio::thread_pool& call_pool, unsigned count,
                  IoBackendKind kind = ProbeIoBackend(),
                  std::function<void()> on_connection_end = {}, LoopPlacement placement = {});
  const LoopPlacement& placement() const { return placement_; }
  // Serves `fd` on the next loop (size() must not be 0). Any thread.
  void Adopt(int fd, const ServiceTable* table = nullptr);
  IoBackendKind kind() const { return loops_.front()->kind(); }
  // How many loops run.
  std::size_t size() const { return loops_.size(); }
  // Why the loop after the last one could not be set up; empty when all were.
  const Error& setup_error() const { return setup_error_; }
  // The loop that takes connections moved off `from`: the least busy other
  // loop under LoopPlacement::roomy; null when there is none. Any thread.
  EventLoop* RoomFor(const EventLoop& from) const;
  // How many connections each loop serves now, in the order of the loops.
  std::vector<std::size_t> ConnectionCounts() const;
  // Stops every loop before any is destroyed, since loops hand connections
  // to each other.
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

 private:
  Error setup_error_;
  LoopPlacement placement_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace velmorin::callserver
