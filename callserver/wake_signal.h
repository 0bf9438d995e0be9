// A doorbell between the coroutines of one strand: one side rings, the other
// waits until it has been rung.
//
// A ring while nobody waits is kept (one at most), so a ring is never lost and
// many rings before a wait make one wake-up; a waiter must therefore look
// again at whatever it waits for after waking.
//
// Ringing resumes the waiter at once, on the ringer's own stack, when the
// ringer runs on the waiter's strand (the waiter runs until it waits again,
// then Ring returns); otherwise the waiter is handed to its strand. Nothing is
// allocated, posted or locked for a ring on the strand: a connection's reader
// wakes its writer for every batch of responses, so this is on the path of
// every call.
//
// Thread safety: none of its own. Ring and Wait must run on the same strand.
#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmorin::callserver {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the waiter, or lets the next Wait return at once.
  void Ring() {
    if (!waiter_) {
      rung_ = true;
      return;
    }
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    asio::dispatch(std::move(waiter));
  }

  // Completes once the signal has been rung since the last wake-up.
  asio::awaitable<void> Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](Waiter waiter) {
          if (rung_) {
            rung_ = false;
            asio::post(std::move(waiter));  // never resumed inside its own wait
            return;
          }
          waiter_.emplace(std::move(waiter));
        },
        asio::use_awaitable);
  }

 private:
  // What use_awaitable hands to an operation with nothing to report: the
  // suspended coroutine, resumed by calling it.
  using Waiter = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  std::optional<Waiter> waiter_;
  bool rung_ = false;
};

}  // namespace velmorin::callserver
