/*
 * Decides from two snapshots of one running counter when to call the trim function.
 */
#include "web/freed_memory_return.h"

#include <malloc.h>

#include <utility>

namespace velmorin::web {

FreedMemoryReturn::FreedMemoryReturn(std::size_t sessions_per_trim, std::function<void()> trim)
    : sessions_per_trim_(sessions_per_trim),
      trim_(trim ? std::move(trim) : std::function<void()>([] { ::malloc_trim(0); })) {}

bool FreedMemoryReturn::Tick() {
  const std::size_t ended = ended_.load(std::memory_order_relaxed);
  const bool rush_over = ended == ended_at_last_tick_;
  ended_at_last_tick_ = ended;
  // At the default 256, ticks that read 300, 300 and 500 trim once, on the second: 500 is still
  // rising.
  if (!rush_over || ended - ended_at_last_trim_ < sessions_per_trim_) return false;
  ended_at_last_trim_ = ended;
  trim_();
  return true;
}

}  // namespace velmorin::web
