/*
 * Parks a coroutine on a timer that never expires by itself, so that the Done that brings the
 * count to zero can resume it by cancelling that timer.
 */
#include "callserver/calls_in_flight.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmorin::callserver {

void CallsInFlight::Done() {
  if (count_ > 0) --count_;
  if (count_ == 0 && waiter_ != nullptr) {
    asio::steady_timer* waiter = waiter_;
    waiter_ = nullptr;
    waiter->cancel();
  }
}

asio::awaitable<void> CallsInFlight::WaitUntilZero() {
  // Tests the count again after each wake, since a call may have been added between the cancel and
  // the resumption.
  while (count_ > 0) {
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    waiter_ = &wake;
    // Forgets the timer when done or when this coroutine is destroyed waiting.
    struct Parked {
      asio::steady_timer*& waiter;
      asio::steady_timer* timer;
      ~Parked() {
        if (waiter == timer) waiter = nullptr;
      }
    } parked{waiter_, &wake};
    asio::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace velmorin::callserver
