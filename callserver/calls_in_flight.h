// The count of calls in flight on one connection, which the reading task can
// wait on until it is zero.
//
// The reading task raises it before it starts a call; the call's task lowers
// it after its response has been written or has failed. When the connection
// ends, the reading task waits (without holding a thread) until every call has
// answered, and only then closes the connection.
//
// Thread safety: none of its own. Every member must run on the connection's
// strand.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace velmorin::callserver {

class CallsInFlight {
 public:
  CallsInFlight() = default;
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  void Add() { ++count_; }
  // One call has answered; wakes the waiter when it was the last.
  void Done();
  // Completes when no call is in flight.
  asio::awaitable<void> WaitUntilZero();

 private:
  std::size_t count_ = 0;
  asio::steady_timer* waiter_ = nullptr;  // parked until cancelled by Done
};

}  // namespace velmorin::callserver
