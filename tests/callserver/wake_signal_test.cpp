// The doorbell between a connection's reader and writer: a ring is never
// lost, rings while nobody waits make one wake-up, and a ring on the strand
// runs the waiter before it returns.
#include "callserver/wake_signal.h"

#include <gtest/gtest.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace velmorin::callserver {
namespace {

TEST(WakeSignalTest, RingsBeforeAWaitMakeOneWakeUpAndARingAfterItRunsTheWaiterAtOnce) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  WakeSignal signal;
  std::vector<int> events;  // 1: rung, 2: woke, 3: Ring returned

  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    // Three rings before anybody waits.
    for (int i = 0; i < 3; ++i) {
      signal.Ring();
      events.push_back(1);
    }
    co_await signal.Wait();  // kept: returns at once
    events.push_back(2);

    // A waiter parked now is woken by the next ring from elsewhere on the
    // strand, and has run by the time Ring returns.
    asio::post(strand, [&] {
      events.push_back(1);
      signal.Ring();
      events.push_back(3);
    });
    co_await signal.Wait();
    events.push_back(2);
  }, asio::detached);
  io.run();

  EXPECT_EQ(events, (std::vector<int>{1, 1, 1, 2, 1, 2, 3}));
}

}  // namespace
}  // namespace velmorin::callserver
