#include "server/freed_memory_return.h"

#include <malloc.h>

#include <utility>

#include <asio/post.hpp>

namespace velmorin::server {

FreedMemoryReturn::FreedMemoryReturn(asio::any_io_executor timers, asio::thread_pool& pool,
                                     Clock::duration min_interval, std::function<void()> trim)
    : pool_(pool),
      min_interval_(min_interval),
      trim_(trim ? std::move(trim) : std::function<void()>([] { ::malloc_trim(0); })),
      timer_(std::move(timers)) {}

FreedMemoryReturn::~FreedMemoryReturn() {
  std::lock_guard<std::mutex> hold(mu_);
  timer_.cancel();
}

void FreedMemoryReturn::Request() {
  std::lock_guard<std::mutex> hold(mu_);
  if (pending_) return;
  pending_ = true;
  if (!last_trim_ || Clock::now() - *last_trim_ >= min_interval_) {
    asio::post(pool_, [this] { RunTrim(); });
    return;
  }
  timer_.expires_at(*last_trim_ + min_interval_);
  timer_.async_wait([this](const asio::error_code& ec) {
    // A cancelled wait means the object is going away: touch nothing.
    if (ec) return;
    asio::post(pool_, [this] { RunTrim(); });
  });
}

std::uint64_t FreedMemoryReturn::trims() const {
  std::lock_guard<std::mutex> hold(mu_);
  return trims_;
}

std::optional<FreedMemoryReturn::Clock::time_point> FreedMemoryReturn::last_trim() const {
  std::lock_guard<std::mutex> hold(mu_);
  return last_trim_;
}

void FreedMemoryReturn::RunTrim() {
  {
    // Requests from here on find no trim pending: what they free after this
    // point is returned by the next trim, an interval later.
    std::lock_guard<std::mutex> hold(mu_);
    pending_ = false;
    last_trim_ = Clock::now();
    ++trims_;
  }
  trim_();
}

}  // namespace velmorin::server
