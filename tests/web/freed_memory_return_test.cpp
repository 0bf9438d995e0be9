// The gateway gives back the memory of ended sessions once a rush of them is
// over: after enough have ended, at the first tick that sees none end since
// the tick before; never while they keep ending, and once per rush.
#include "web/freed_memory_return.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmorin::web {
namespace {

struct TickCase {
  const char* name;
  std::vector<int> ended_before_each_tick;  // sessions that end before each tick
  std::string trims;                        // per tick: 'T' trimmed, '.' not
};

TEST(FreedMemoryReturnTest, TrimsOnceWhenARushIsOver) {
  const TickCase cases[] = {
      {"a quiet gateway never trims", {0, 0, 0}, "..."},
      {"too few sessions for a trim", {3, 0, 0}, "..."},
      {"a rush, then quiet: one trim", {4, 0, 0, 0}, ".T.."},
      {"a rush over several ticks", {2, 2, 1, 0, 0}, "...T."},
      {"sessions that keep ending hold the trim back", {4, 1, 1, 1, 0}, "....T"},
      {"a second rush, a second trim", {5, 0, 0, 4, 0}, ".T..T"},
      {"a small rush after a trim waits for more", {4, 0, 2, 0, 2, 0}, ".T...T"},
  };
  for (const TickCase& c : cases) {
    int trims = 0;
    FreedMemoryReturn give_back(4, [&trims] { ++trims; });
    std::string seen;
    for (int ended : c.ended_before_each_tick) {
      for (int i = 0; i < ended; ++i) give_back.SessionEnded();
      const int before = trims;
      const bool trimmed = give_back.Tick();
      EXPECT_EQ(trimmed, trims == before + 1) << c.name;
      seen += trimmed ? 'T' : '.';
    }
    EXPECT_EQ(seen, c.trims) << c.name;
  }
}

TEST(FreedMemoryReturnTest, SessionsEndingOnManyThreadsAreAllCounted) {
  int trims = 0;
  FreedMemoryReturn give_back(8000, [&trims] { ++trims; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&give_back] {
      for (int i = 0; i < 2000; ++i) give_back.SessionEnded();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(give_back.Tick());  // they ended since the last tick
  EXPECT_TRUE(give_back.Tick());   // all 8,000, and none since
  EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace velmorin::web
