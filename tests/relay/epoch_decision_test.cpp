// The relay's choice of epoch, against a stream in memory: when the stream's
// last epoch goes on, when a new one starts, and what is read to decide.
#include "relay/epoch_decision.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "relay/memory_history_stream.h"

namespace velmorin::relay {
namespace {

using testing::MemoryHistoryStream;

// The sender is the same for every message, so two messages built here differ only in their
// content, and a mismatch in a case comes from the letters it lists.
shared::Message M(std::string content) { return {"ann", std::move(content)}; }

// The order of the contents is the order of the history: the message at index 0 is matched with
// the stream's entry 1 of an epoch.
std::vector<shared::Message> History(std::initializer_list<const char*> contents) {
  std::vector<shared::Message> history;
  for (const char* content : contents) history.push_back(M(content));
  return history;
}

// An entry as a case writes it. The id is the epoch, then the message's place in it counted from
// 1, so {1, 2} is the second message of epoch 1. Place 0 is the entry that opens an epoch; it
// carries no message, hence its empty content.
struct Entry {
  StreamEntryId id;
  const char* content;
};

// One row of the table: what the stream holds, in the order it is added, what the server's history
// holds, and the choice that must follow.
struct DecisionCase {
  const char* name;
  std::vector<Entry> stream;
  std::vector<shared::Message> history;
  // Matters only when it equals the stream's last epoch, which then may not go on. No case has an
  // epoch 0, so 0 means that none has ended.
  std::uint64_t ended_epoch;
  // Epoch, next, continued. Next is the history index of the first message still to be written:
  // with a and b in epoch 1 and a, b, c in the history, it is {1, 2, true}, and c at index 2 comes
  // next.
  EpochChoice expected;
};

class EpochDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(EpochDecisionTest, Decides) {
  const DecisionCase& c = GetParam();
  MemoryHistoryStream stream;
  for (const Entry& entry : c.stream) stream.Add(entry.id, M(entry.content));
  EpochChoice choice;
  // The choice is looked at only once the decision has succeeded.
  ASSERT_FALSE(DecideEpoch(stream, c.history, c.ended_epoch, choice));
  EXPECT_EQ(choice.epoch, c.expected.epoch);
  EXPECT_EQ(choice.next, c.expected.next);
  EXPECT_EQ(choice.continued, c.expected.continued);
}

// An epoch goes on only if its entries, from place 1 without a gap, are the beginning of the
// history. In GapInTheEpoch the last entry {3, 3} does match c at index 2, yet place 2 is absent,
// so epoch 4 starts at 0. An epoch holding just its opening entry contradicts no history, so it
// goes on at 0 unless it was seen ended.
INSTANTIATE_TEST_SUITE_P(
    Cases, EpochDecisionTest,
    ::testing::Values(
        DecisionCase{"EmptyStreamEmptyHistory", {}, {}, 0, {1, 0, false}},
        DecisionCase{"EmptyStreamStartsEpochOne", {}, History({"a", "b"}), 0, {1, 0, false}},
        DecisionCase{"HistoryGrewPastTheEpoch",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}},
                     History({"a", "b", "c"}),
                     0,
                     {1, 2, true}},
        DecisionCase{"HistoryEqualsTheEpoch",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}},
                     History({"a", "b"}),
                     0,
                     {1, 2, true}},
        DecisionCase{"HistoryShorterThanTheEpoch",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}, {{1, 3}, "c"}},
                     History({"a", "b"}),
                     0,
                     {2, 0, false}},
        DecisionCase{"EmptyHistoryAfterAnEpoch", {{{1, 1}, "a"}}, {}, 0, {2, 0, false}},
        DecisionCase{"FirstMessageDiffers",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}},
                     History({"x", "b", "c"}),
                     0,
                     {2, 0, false}},
        DecisionCase{"LastEntryDiffers",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}},
                     History({"a", "x"}),
                     0,
                     {2, 0, false}},
        DecisionCase{"OnlyTheLastEpochCounts",
                     {{{1, 1}, "a"}, {{1, 2}, "b"}, {{2, 1}, "c"}},
                     History({"c", "d"}),
                     0,
                     {2, 1, true}},
        DecisionCase{"EndedEpochStartsTheNextEvenWhenItMatches",
                     {{{1, 1}, "a"}},
                     History({"a", "b"}),
                     1,
                     {2, 0, false}},
        DecisionCase{"EpochStartedByAnotherRelayIsJoined",
                     {{{1, 1}, "a"}, {{2, 1}, "a"}},
                     History({"a", "b"}),
                     1,
                     {2, 1, true}},
        DecisionCase{
            "AnEarlierEndedEpochDoesNotCount", {{{3, 1}, "a"}}, History({"a"}), 2, {3, 1, true}},
        DecisionCase{"GapInTheEpoch",
                     {{{3, 1}, "a"}, {{3, 3}, "c"}},
                     History({"a", "b", "c"}),
                     0,
                     {4, 0, false}},
        DecisionCase{
            "EpochNotFromItsStart", {{{1, 2}, "b"}}, History({"a", "b"}), 0, {2, 0, false}},
        DecisionCase{"AnOpenedEpochGoesOnWithAnyHistory",
                     {{{1, 0}, ""}, {{1, 1}, "a"}, {{2, 0}, ""}},
                     History({"x", "y"}),
                     0,
                     {2, 0, true}},
        DecisionCase{"AnOpenedEpochSeenEndedStartsTheNext",
                     {{{1, 0}, ""}, {{1, 1}, "a"}, {{2, 0}, ""}},
                     History({"x"}),
                     2,
                     {3, 0, false}},
        DecisionCase{"TheOpeningEntryIsNotAMessage",
                     {{{4, 0}, ""}, {{4, 1}, "a"}, {{4, 2}, "b"}},
                     History({"a", "b", "c"}),
                     0,
                     {4, 2, true}}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores, so
      // a new case must keep to that.
      return std::string(info.param.name);
    });

// Many entries, compared a slice at a time.
std::vector<shared::Message> Numbered(std::size_t count) {
  // Each content is its own index, so entries compared against the wrong place in the history
  // would not match.
  std::vector<shared::Message> history;
  for (std::size_t i = 0; i < count; ++i) history.push_back(M(std::to_string(i)));
  return history;
}

TEST(EpochDecisionReadsTest, ComparesALongEpochInSlices) {
  const std::size_t length = 2 * kCompareSlice + 500;
  // The history runs 100 messages past the epoch, so going on means next is the epoch's length and
  // not the history's.
  std::vector<shared::Message> history = Numbered(length + 100);
  MemoryHistoryStream stream;
  for (std::size_t i = 0; i < length; ++i) stream.Add(StreamEntryId::OfMessage(5, i), history[i]);
  EpochChoice choice;
  ASSERT_FALSE(DecideEpoch(stream, history, 0, choice));
  EXPECT_EQ(choice, (EpochChoice{5, length, true}));
  // Without the last entry there are 2 * kCompareSlice + 499 left to compare: two full slices and
  // a third of 499.
  EXPECT_EQ(stream.ranges_read, 3);
  EXPECT_EQ(stream.entries_read, length - 1);  // the last entry was read on its own

  // A difference in the second slice ends the reading there.
  history[kCompareSlice + 7].Content = "changed";
  // The stream adds up its reads over decisions, so the count starts afresh. The changed message
  // lies in the second slice and the last entry still matches, so exactly two ranges are read
  // before epoch 6 is chosen.
  stream.ranges_read = 0;
  ASSERT_FALSE(DecideEpoch(stream, history, 0, choice));
  EXPECT_EQ(choice, (EpochChoice{6, 0, false}));
  EXPECT_EQ(stream.ranges_read, 2);
}

// The last entry alone settles all three decisions: its place 10 is beyond a history of two, its
// content differs, or its epoch has ended. The count at the end covers the three together.
TEST(EpochDecisionReadsTest, ALastEntryOutOfPlaceReadsNothingMore) {
  MemoryHistoryStream stream;
  for (std::size_t i = 0; i < 10; ++i) stream.Add(StreamEntryId::OfMessage(1, i), M("same"));
  EpochChoice choice;
  ASSERT_FALSE(DecideEpoch(stream, History({"same", "same"}), 0, choice));  // shorter
  ASSERT_FALSE(DecideEpoch(stream, std::vector<shared::Message>(10, M("other")), 0, choice));
  // This history equals the epoch entirely and would go on with 0 as the ended epoch; 1 forces
  // epoch 2.
  ASSERT_FALSE(DecideEpoch(stream, std::vector<shared::Message>(10, M("same")), 1, choice));
  EXPECT_EQ(choice, (EpochChoice{2, 0, false}));
  EXPECT_EQ(stream.ranges_read, 0);
}

// The stream's error comes back with its text unchanged, rather than being taken for an empty
// stream, which would start epoch 1.
TEST(EpochDecisionFailureTest, AStreamThatCannotBeReadFails) {
  MemoryHistoryStream stream;
  stream.fail_with = "Redis at localhost:6379 failed in XREVRANGE: Connection reset by peer";
  EpochChoice choice;
  const Error e = DecideEpoch(stream, History({"a"}), 0, choice);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), stream.fail_with);
}

TEST(EpochDecisionFailureTest, NoEpochAfterTheLargest) {
  MemoryHistoryStream stream;
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // The epoch is the largest 64-bit number, so one more would wrap around to 0. The history's b
  // differs from the stored a, which calls for a new epoch and must therefore fail.
  stream.Add({largest, 1}, M("a"));
  EpochChoice choice;
  const Error e = DecideEpoch(stream, History({"b"}), 0, choice);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "the stream's last entry 18446744073709551615-1 leaves no epoch to start after it");
  // The same epoch still goes on.
  ASSERT_FALSE(DecideEpoch(stream, History({"a", "b"}), 0, choice));
  // Going on needs no larger epoch: a is already stored, so b at index 1 is next.
  EXPECT_EQ(choice, (EpochChoice{largest, 1, true}));
}

}  // namespace
}  // namespace velmorin::relay
