// A doorbell between the coroutines of one strand: one side rings, the other
// waits until it has been rung.
//
// A ring while nobody waits is kept (one at most), so a ring is never lost and
// many rings before a wait make one wake-up; a waiter must therefore look
// again at whatever it waits for after waking. Waking posts the waiter to its
// own executor: no thread blocks and no timer is involved.
//
// Thread safety: none of its own. Ring and Wait must run on the same strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

namespace velmorin::callserver {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : bell_(executor, 1) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the waiter, or lets the next Wait return at once.
  void Ring() { (void)bell_.try_send(asio::error_code{}, 0); }

  // Completes once the signal has been rung since the last wake-up.
  auto Wait() { return bell_.async_receive(asio::use_awaitable); }

 private:
  // The channel's value carries nothing; it holds at most one ring.
  asio::experimental::channel<void(asio::error_code, int)> bell_;
};

}  // namespace velmorin::callserver
