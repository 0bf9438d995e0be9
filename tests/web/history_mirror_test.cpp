// The gateway's mirror of the history: what is new, and when the server's
// history is another one (a restarted server).
#include "web/history_mirror.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace velmorin::web {
namespace {

using shared::Message;
using shared::MessageList;

const Message a{"ann", "a"};
const Message b{"bob", "b"};
const Message c{"cid", "c"};
const Message x{"xan", "x"};

struct MirrorCase {
  const char* what;
  MessageList before;
  MessageList reply;
  bool check_held;
  bool resync;
  std::size_t first;
  std::size_t count;
};

class HistoryMirrorTest : public testing::TestWithParam<MirrorCase> {};

TEST_P(HistoryMirrorTest, ReportsWhatChanged) {
  const MirrorCase& test = GetParam();
  HistoryMirror mirror;
  mirror.Apply(test.before, true);
  const HistoryMirror::Change change = mirror.Apply(test.reply, test.check_held);
  EXPECT_EQ(change.resync, test.resync);
  EXPECT_EQ(change.first, test.first);
  EXPECT_EQ(change.count, test.count);
  ASSERT_EQ(mirror.size(), test.reply.size());
  // What is new is the reply's; unchecked, what was held stays.
  for (std::size_t i = change.first; i < mirror.size(); ++i)
    EXPECT_EQ(mirror[i], test.reply[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryMirrorTest,
    testing::Values(
        MirrorCase{"nothing new", {a, b}, {a, b}, true, false, 2, 0},
        MirrorCase{"first messages", {}, {a, b}, false, false, 0, 2},
        MirrorCase{"a suffix", {a}, {a, b, c}, false, false, 1, 2},
        MirrorCase{"shorter: a new server", {a, b}, {a}, false, true, 0, 1},
        MirrorCase{"emptied: a new server", {a, b}, {}, false, true, 0, 0},
        MirrorCase{"another held message, checked", {a, b}, {x, b, c}, true, true, 0, 3},
        MirrorCase{"a longer new history, checked", {a, b}, {a, x, c}, true, true, 0, 3},
        MirrorCase{"unchecked: only the length counts", {a, b}, {x, b, c}, false, false, 2, 1}),
    [](const testing::TestParamInfo<MirrorCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// A reply read from the mirror's end on: the last held messages to compare,
// and the new ones appended after them.
TEST(HistoryMirrorTailTest, HandsOutTheLastMessagesAndAppendsWhatFollows) {
  HistoryMirror mirror;
  EXPECT_TRUE(mirror.Last(1).empty());
  mirror.Apply({a, b}, true);
  EXPECT_EQ(mirror.Last(1), (std::vector<Message>{b}));
  EXPECT_EQ(mirror.Last(5), (std::vector<Message>{a, b}));

  const HistoryMirror::Change change = mirror.Append({c, x});
  EXPECT_FALSE(change.resync);
  EXPECT_EQ(change.first, 2u);
  EXPECT_EQ(change.count, 2u);
  ASSERT_EQ(mirror.size(), 4u);
  EXPECT_EQ(mirror[2], c);
  EXPECT_EQ(mirror[3], x);
  EXPECT_EQ(mirror.Append({}).count, 0u);
}

}  // namespace
}  // namespace velmorin::web
