#include "callserver/send_lock.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmorin::callserver {

asio::awaitable<void> SendLock::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  waiters_.push_back(&wake);
  // Leaves the queue if this coroutine is destroyed while still waiting.
  struct Enlisted {
    std::vector<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Enlisted() { std::erase(waiters, timer); }
  } enlisted{waiters_, &wake};
  asio::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Unlock handed the lock over without releasing it.
}

void SendLock::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  asio::steady_timer* next = waiters_.front();
  waiters_.erase(waiters_.begin());
  next->cancel();
}

}  // namespace velmorin::callserver
