// The judgement of a move off a busy loop: kept when the connections left
// call clearly more often (the loop held them back), undone when they call
// as often as before or less (the callers set the pace).
#include "callserver/move_trial.h"

#include <gtest/gtest.h>

namespace velmorin::callserver {
namespace {

struct Case {
  const char* what;
  MoveTrial trial;
  double after;
  bool paid;
};

TEST(MoveTrialTest, JudgesByTheRiseInCallsPerConnection) {
  // A quarter of 64 moved: a loop that was the bottleneck gives the 48 left
  // 64/48 of their calls (+33%); a quarter of that rise, 8.3%, pays.
  const MoveTrial quarter{2600, 64, 16};
  const Case cases[] = {
      {"the loop held them back: the full rise", quarter, 2600.0 * 64 / 48, true},
      {"just over a quarter of the rise", quarter, 2600 * 1.084, true},
      {"just under it", quarter, 2600 * 1.082, false},
      {"the callers set the pace: as before", quarter, 2600, false},
      {"the callers set the pace: fewer", quarter, 2300, false},
      // One of two moved: the rise a bottleneck gives is 100%, a quarter 25%.
      {"one of two, 30% more", MoveTrial{1000, 2, 1}, 1300, true},
      {"one of two, 20% more", MoveTrial{1000, 2, 1}, 1200, false},
      // Nothing to judge by: the move stays.
      {"no calls before the move", MoveTrial{0, 8, 2}, 0, true},
      {"every connection moved", MoveTrial{500, 4, 4}, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MovePaid(c.trial, c.after), c.paid) << c.what;
  }
}

}  // namespace
}  // namespace velmorin::callserver
