// Trims of the allocator after connections end: how requests are merged and
// spaced. The trim itself is replaced by a counter that notes its times.
#include "server/freed_memory_return.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace velmorin::server {
namespace {

using namespace std::chrono_literals;
using Clock = FreedMemoryReturn::Clock;

class FreedMemoryReturnTest : public ::testing::Test {
 protected:
  ~FreedMemoryReturnTest() override {
    work_.reset();
    io_.stop();
    io_thread_.join();
    pool_.join();
  }

  // Each trim notes when it began, as the object counts it: the interval is
  // kept between those times (a clock read in the trim itself could come
  // late by any amount on a busy machine).
  std::unique_ptr<FreedMemoryReturn> Make(Clock::duration interval) {
    auto made = std::make_unique<FreedMemoryReturn>(io_.get_executor(), pool_, interval, [this] {
      const Clock::time_point began = made_->last_trim().value();
      std::lock_guard<std::mutex> hold(mu_);
      times_.push_back(began);
      cv_.notify_all();
    });
    made_ = made.get();
    return made;
  }

  // Waits (generously) until `count` trims have run; their start times.
  std::vector<Clock::time_point> AwaitTrims(std::size_t count) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, 60s, [&] { return times_.size() >= count; });
    return times_;
  }

  // Waits until the timers and the pool have run everything that was due by
  // `until`, which shows that nothing more was: a timer of the test's own
  // that expires then completes after every earlier one on the one timer
  // thread, and the pool has run everything posted to it once the test holds
  // all of its threads at once (it takes work in the order it was posted).
  void AwaitWorkDueBy(Clock::time_point until) {
    auto fired = std::make_shared<std::promise<void>>();
    asio::steady_timer marker(io_, until);
    marker.async_wait([fired](const asio::error_code&) { fired->set_value(); });
    ASSERT_EQ(fired->get_future().wait_for(60s), std::future_status::ready);
    auto all_held = std::make_shared<std::latch>(kPoolThreads);
    auto done = std::make_shared<std::promise<void>>();
    for (int i = 0; i < kPoolThreads; ++i) {
      asio::post(pool_, [all_held, done, last = i == kPoolThreads - 1] {
        all_held->arrive_and_wait();
        if (last) done->set_value();
      });
    }
    ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
  }

  static constexpr int kPoolThreads = 2;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_{[this] { io_.run(); }};
  asio::thread_pool pool_{kPoolThreads};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
  FreedMemoryReturn* made_ = nullptr;  // the object made last
};

TEST_F(FreedMemoryReturnTest, TheFirstRequestTrimsAtOnceAndABurstAfterItIsOneDeferredTrim) {
  // An interval no test outlasts: whatever comes after the first trim waits.
  auto give_back = Make(1h);
  give_back->Request();
  ASSERT_EQ(AwaitTrims(1).size(), 1u);
  for (int i = 0; i < 1000; ++i) give_back->Request();
  AwaitWorkDueBy(Clock::now());
  EXPECT_EQ(give_back->trims(), 1u);
  EXPECT_EQ(AwaitTrims(1).size(), 1u);
  give_back.reset();  // cancels the deferred trim
}

TEST_F(FreedMemoryReturnTest, ARequestTooSoonAfterATrimIsCarriedOutWhenTheIntervalHasPassed) {
  constexpr auto kInterval = 100ms;
  auto give_back = Make(kInterval);
  give_back->Request();
  ASSERT_EQ(AwaitTrims(1).size(), 1u);
  give_back->Request();
  give_back->Request();
  const std::vector<Clock::time_point> times = AwaitTrims(2);
  ASSERT_EQ(times.size(), 2u);
  // A timer never fires early, so the spacing holds however loaded the
  // machine is.
  EXPECT_GE(times[1] - times[0], kInterval);
  // Both requests were one trim: none follows it.
  AwaitWorkDueBy(Clock::now() + 2 * kInterval);
  EXPECT_EQ(give_back->trims(), 2u);
}

TEST_F(FreedMemoryReturnTest, RequestsFromManyThreadsAreNeverLost) {
  constexpr auto kInterval = 20ms;
  auto give_back = Make(kInterval);
  std::atomic<bool> go{false};
  std::vector<Clock::time_point> last_requests(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        last_requests[t] = Clock::now();
        give_back->Request();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const Clock::time_point last_request =
      *std::max_element(last_requests.begin(), last_requests.end());
  // Some trim starts after the last request began, so nothing freed before
  // it stays.
  std::unique_lock<std::mutex> hold(mu_);
  ASSERT_TRUE(
      cv_.wait_for(hold, 60s, [&] { return !times_.empty() && times_.back() >= last_request; }));
  for (std::size_t i = 1; i < times_.size(); ++i) {
    EXPECT_GE(times_[i] - times_[i - 1], kInterval);
  }
}

}  // namespace
}  // namespace velmorin::server
