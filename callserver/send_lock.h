// The send lock of one connection: an asynchronous mutex for coroutines.
//
// A coroutine that finds the lock taken waits without holding a thread; the
// lock is handed to the waiters in the order in which they asked for it. One
// response of a connection is written under it, so the bytes of two responses
// never interleave, while a peer that does not read holds up only its own
// connection.
//
// Thread safety: none of its own. Every Lock and Unlock must run on the same
// strand (the connection's); that strand is what makes the state consistent.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace velmorin::callserver {

class SendLock {
 public:
  SendLock() = default;
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;

  // Completes once the caller holds the lock.
  asio::awaitable<void> Lock();
  // Takes the lock when it is free (true); never waits.
  bool TryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Releases the lock, or hands it straight to the longest waiter.
  void Unlock();

  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  // Each waiter parks on a timer that never expires; Unlock wakes it by
  // cancelling the timer.
  std::vector<asio::steady_timer*> waiters_;  // oldest first
};

}  // namespace velmorin::callserver
