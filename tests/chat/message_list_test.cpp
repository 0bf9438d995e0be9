// MessageList as a value: copies are snapshots that later appends leave
// alone, in both of its forms (kept encoded, or Message values), and across
// the segments of its storage.
#include "shared/message_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorin::shared {
namespace {

std::vector<Message> Copy(const MessageList& list) { return {list.begin(), list.end()}; }

Message Numbered(int i) {
  // Sizes that make elements cross the ends of storage segments.
  return {"s" + std::to_string(i),
          std::string(static_cast<std::size_t>(i * 97 % 3000), 'a' + i % 26)};
}

TEST(MessageListTest, CopiesAreSnapshotsInBothForms) {
  for (bool encoded : {true, false}) {
    SCOPED_TRACE(encoded ? "kept encoded" : "values");
    MessageList list;
    std::vector<Message> expected;
    std::vector<std::pair<MessageList, std::vector<Message>>> snapshots;
    for (int i = 0; i < 2000; ++i) {
      if (encoded) {
        list.push_back(Numbered(i));
      } else {
        list.emplace_back() = Numbered(i);
      }
      expected.push_back(Numbered(i));
      if (i % 250 == 0) snapshots.emplace_back(list, expected);
    }
    EXPECT_EQ(Copy(list), expected);
    for (const auto& [snapshot, seen] : snapshots) EXPECT_EQ(Copy(snapshot), seen);
    EXPECT_EQ(list[1234], Numbered(1234));
  }
}

TEST(MessageListTest, AppendingToAnOlderCopyLeavesTheOthersAlone) {
  MessageList history{{"a", "1"}, {"b", "2"}};
  MessageList older = history;
  history.push_back({"c", "3"});
  older.push_back({"x", "9"});  // the shared storage has moved on: a copy of its own
  EXPECT_EQ(Copy(history), (std::vector<Message>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(Copy(older), (std::vector<Message>{{"a", "1"}, {"b", "2"}, {"x", "9"}}));
}

TEST(MessageListTest, FillingInPlaceAfterKeepingEncodedKeepsEveryMessage) {
  MessageList list{{"", ""}, {std::string(1, '\0'), "hi"}};
  MessageList before = list;
  Message& added = list.emplace_back();
  added.Sender = "ann";
  EXPECT_EQ(Copy(list),
            (std::vector<Message>{{"", ""}, {std::string(1, '\0'), "hi"}, {"ann", ""}}));
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(list, (MessageList{{"", ""}, {std::string(1, '\0'), "hi"}, {"ann", ""}}));
}

// Readers of snapshots while a writer appends under its own lock, as the
// chat service does.
TEST(MessageListTest, SnapshotsReadWhileTheOriginalGrows) {
  MessageList history;
  std::mutex mu;
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::lock_guard hold(mu);
      history.push_back(Numbered(i));
    }
  });
  for (int round = 0; round < 200; ++round) {
    MessageList snapshot;
    {
      std::lock_guard hold(mu);
      snapshot = history;
    }
    for (std::size_t i = 0; i < snapshot.size(); i += 97) {
      ASSERT_EQ(snapshot[i], Numbered(static_cast<int>(i)));
    }
  }
  writer.join();
  EXPECT_EQ(history.size(), 3000u);
}

}  // namespace
}  // namespace velmorin::shared
