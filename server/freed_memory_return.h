// Gives memory that ended connections freed back to the system.
//
// What a connection allocates in many small pieces (a flood of type
// descriptions, a long argument record) goes back to the allocator when the
// connection ends, but the allocator keeps freed pages for reuse and returns
// memory to the system only from the top of its heaps: without help, a few
// peers that made the server allocate hundreds of megabytes leave them
// resident for the life of the process. Request() asks for a trim of the
// allocator, which hands every wholly free page back.
//
// A trim walks all of the allocator's heaps, so it runs on the call pool,
// never on an I/O thread; requests that come while one is pending are one
// request, and trims start at least `min_interval` apart. A request is never
// lost: one that comes too soon after a trim is carried out when the
// interval has passed.
//
// Thread-safe. The object must outlive the executors it was given, or be
// destroyed only after they have stopped running its work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace velmorin::server {

class FreedMemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  // `timers` runs the waits between trims; `pool` runs the trims. `trim`
  // replaces the allocator's trim (for tests).
  FreedMemoryReturn(asio::any_io_executor timers, asio::thread_pool& pool,
                    Clock::duration min_interval = std::chrono::seconds(1),
                    std::function<void()> trim = {});
  ~FreedMemoryReturn();
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

  // Asks for a trim as soon as the interval allows.
  void Request();

  // Trims begun so far.
  std::uint64_t trims() const;
  // When the last trim began (the time the interval is counted from).
  std::optional<Clock::time_point> last_trim() const;

 private:
  void RunTrim();

  asio::thread_pool& pool_;
  const Clock::duration min_interval_;
  const std::function<void()> trim_;
  mutable std::mutex mu_;
  asio::steady_timer timer_;                    // under mu_
  bool pending_ = false;                        // a trim is waiting or queued
  std::optional<Clock::time_point> last_trim_;  // when the last trim started
  std::uint64_t trims_ = 0;
};

}  // namespace velmorin::server
