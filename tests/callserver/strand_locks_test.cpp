// The send lock and the count of calls in flight: coroutines of one strand
// wait for them without holding a thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "callserver/calls_in_flight.h"
#include "callserver/send_lock.h"

namespace velmorin::callserver {
namespace {

// Yields to the other coroutines of the io_context a few times.
asio::awaitable<void> Yield(int times) {
  // Each post puts the coroutine behind the handlers already queued on the io_context, so every
  // pass lets the other ready coroutines run.
  for (int i = 0; i < times; ++i) co_await asio::post(asio::use_awaitable);
}

TEST(SendLockTest, HoldersNeverOverlapAndWaitersGoInArrivalOrder) {
  asio::io_context io;
  SendLock lock;
  std::vector<std::string> trace;
  for (int id = 0; id < 3; ++id) {
    // The id is captured by value because the coroutine bodies run only in io.run(), after the
    // loop variable is gone.
    asio::co_spawn(
        io,
        [&, id]() -> asio::awaitable<void> {
          co_await lock.Lock();
          trace.push_back("in" + std::to_string(id));
          // Suspending while the lock is held gives the other two a chance to enter; an overlap
          // would put "in1" before "out0" in the trace.
          co_await Yield(3);  // others run meanwhile and must wait
          trace.push_back("out" + std::to_string(id));
          lock.Unlock();
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"in0", "out0", "in1", "out1", "in2", "out2"}));
  EXPECT_FALSE(lock.locked());
}

TEST(CallsInFlightTest, WaitEndsWhenTheLastCallIsDone) {
  asio::io_context io;
  CallsInFlight calls;
  std::vector<std::string> trace;
  // Both calls are counted before the waiter starts, since a wait that found zero would end at
  // once.
  calls.Add();
  calls.Add();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await calls.WaitUntilZero();
        trace.push_back("drained");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Yield(2);
        trace.push_back("done1");
        calls.Done();
        // One call is still counted here, so a waiter woken too early would record "drained" ahead
        // of "done2".
        co_await Yield(2);
        trace.push_back("done2");
        calls.Done();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"done1", "done2", "drained"}));
}

TEST(CallsInFlightTest, WaitWithNothingInFlightEndsAtOnce) {
  asio::io_context io;
  CallsInFlight calls;
  bool drained = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No Done() follows in this test, so a wait that suspended for one would never reach the
        // assignment below.
        co_await calls.WaitUntilZero();
        drained = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace velmorin::callserver
