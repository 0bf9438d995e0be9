// The gateway's mirror of the history: what is new, and when the server's
// history is another one (a restarted server).
#include "web/history_mirror.h"

#include <gtest/gtest.h>

#include "web/json_api.h"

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
    EXPECT_EQ(mirror.store()->Json(i), MessageJson(test.reply[i])) << i;
  EXPECT_EQ(mirror.store()->published(), mirror.size());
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

// A reply read from the mirror's end on: the last held message to compare,
// and the new ones appended after it.
TEST(HistoryMirrorTailTest, HandsOutTheLastMessageAndAppendsWhatFollows) {
  HistoryMirror mirror;
  EXPECT_TRUE(mirror.Last().empty());
  mirror.Apply({a, b}, true);
  EXPECT_EQ(mirror.Last(), (std::vector<Message>{b}));

  const HistoryMirror::Change change = mirror.Append({c, x});
  EXPECT_FALSE(change.resync);
  EXPECT_EQ(change.first, 2u);
  EXPECT_EQ(change.count, 2u);
  ASSERT_EQ(mirror.size(), 4u);
  EXPECT_EQ(mirror.store()->Json(2), MessageJson(c));
  EXPECT_EQ(mirror.store()->Json(3), MessageJson(x));
  EXPECT_EQ(mirror.Last(), (std::vector<Message>{x}));
  EXPECT_EQ(mirror.Append({}).count, 0u);
}

// What the listener hears: the store and its published count after each
// change, a new store with the next epoch for a replaced history, and
// nothing for a reply with nothing new.
class RecordingListener final : public HistoryListener {
 public:
  struct Heard {
    std::shared_ptr<const HistoryStore> store;
    std::size_t size;
  };
  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override {
    heard.push_back({std::move(store), size});
  }
  void OnStatus(bool online, const std::string& why) override {
    statuses.push_back(online ? "online" : "offline: " + why);
  }
  std::vector<Heard> heard;
  std::vector<std::string> statuses;
};

TEST(HistoryMirrorListenerTest, HearsEveryChangeAndEachReplacementAsANewEpoch) {
  RecordingListener listener;
  HistoryMirror mirror(&listener);
  mirror.Apply({a, b}, true);
  mirror.Apply({a, b}, false);  // nothing new: nothing heard
  mirror.Append({c});
  mirror.Replace({x});
  mirror.Apply({}, false);  // emptied: heard, with nothing in it
  mirror.SetStatus(false, "gone");
  ASSERT_EQ(listener.heard.size(), 4u);
  EXPECT_EQ(listener.heard[0].size, 2u);
  EXPECT_EQ(listener.heard[1].size, 3u);
  EXPECT_EQ(listener.heard[0].store, listener.heard[1].store);
  EXPECT_EQ(listener.heard[1].store->epoch(), 0u);
  EXPECT_EQ(listener.heard[2].store->epoch(), 1u);
  EXPECT_EQ(listener.heard[2].size, 1u);
  EXPECT_EQ(listener.heard[2].store->Json(0), MessageJson(x));
  EXPECT_EQ(listener.heard[3].store->epoch(), 2u);
  EXPECT_EQ(listener.heard[3].size, 0u);
  // The store of an old epoch is kept whole for those who still hold it.
  EXPECT_EQ(listener.heard[1].store->Json(2), MessageJson(c));
  EXPECT_EQ(listener.statuses, (std::vector<std::string>{"offline: gone"}));
}

}  // namespace
}  // namespace velmorin::web
