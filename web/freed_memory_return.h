// Gives back to the system the memory that ended HTTP sessions freed.
//
// Thousands of viewers connecting at once (a gateway started or restarted
// behind a balancer) run thousands of HTTP sessions side by side, a few KiB
// each, among the small records that stay with their event streams. Once the
// sessions have ended the allocator keeps their memory for reuse and returns
// to the system only what is at the top of its heaps, so a rush would stay
// resident for the life of the process. A trim hands every wholly free page
// back.
//
// SessionEnded counts the sessions as they end; Tick, called at a steady
// pace, trims once a rush is over: when many sessions have ended since the
// last trim and none since the tick before. A rush costs one trim, a quiet
// gateway none, and a busy one no trim while it is busy (its freed memory is
// being reused).
//
// Thread safety: SessionEnded may be called from any thread; Tick from one
// thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace velmorin::web {

class FreedMemoryReturn {
 public:
  // `trim` replaces the allocator's trim (for tests).
  explicit FreedMemoryReturn(std::size_t sessions_per_trim = 256,
                             std::function<void()> trim = nullptr);

  void SessionEnded() { ended_.fetch_add(1, std::memory_order_relaxed); }

  // Trims if `sessions_per_trim` sessions or more have ended since the last
  // trim and none since the last tick; whether it did.
  bool Tick();

 private:
  const std::size_t sessions_per_trim_;
  const std::function<void()> trim_;
  std::atomic<std::size_t> ended_{0};
  std::size_t ended_at_last_trim_ = 0;
  std::size_t ended_at_last_tick_ = 0;
};

}  // namespace velmorin::web
