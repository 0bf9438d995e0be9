// A peer that pipelines thousands of calls on a large history and never reads
// a reply: only its own connection waits, everybody else is answered at once,
// and its pending replies share the stored history instead of copying it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/hostile/hostile_fixture.h"

namespace velmorin::hostile {
namespace {

using callserver::Response;

TEST_F(HostileTest, APeerThatNeverReadsHoldsUpOnlyItsOwnConnection) {
  constexpr int kStored = 2000;
  constexpr int kPending = 2000;
  StoreMessages(kStored, 1 * kKiB, "loader");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  // Two thousand calls, each answered with the whole 2 MiB history, and
  // none read. A SendMessage at the end shows on the console once the
  // server has read every request before it.
  auto hog = Connect();
  for (int i = 0; i < kPending; ++i) {
    ASSERT_FALSE(hog->AddRequest("ChatServer.GetHistory", static_cast<std::uint64_t>(i),
                                 shared::GetHistoryArgs{}));
  }
  ASSERT_FALSE(hog->AddRequest("ChatServer.SendMessage", kPending,
                               shared::SendMessageArgs{"hog", "all read"}));
  ASSERT_TRUE(hog->SendPending());
  Remember({"hog", "all read"});
  ASSERT_TRUE(server().AwaitLines(++stdout_lines_));

  // Copying the history into each pending reply would take 4 GB; sharing it
  // takes a few words per reply.
  const std::size_t resident_pending = SettledResident();
  std::printf("%d pending replies of a %d-message history: %zu MiB above %zu MiB\n", kPending,
              kStored, (resident_pending - std::min(resident_pending, resident_before)) / kMiB,
              resident_before / kMiB);
  if (!kSanitized) {
    EXPECT_LT(resident_pending, resident_before + 100 * kMiB)
        << "2000 pending replies cost " << (resident_pending - resident_before) / kMiB << " MiB";
  }

  // Everybody else is answered, with the history as it stands, while the
  // peer still reads nothing.
  Send("ann", "while a peer does not read");
  ExpectCompleteHistory();
  auto other = Connect();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(other->SendRequest("ChatServer.GetHistory", i, shared::GetHistoryArgs{}));
    Response header;
    shared::GetHistoryReply reply;
    ASSERT_FALSE(other->ReadResponse(header, reply));
    EXPECT_EQ(header.Seq, static_cast<std::uint64_t>(i));
    EXPECT_EQ(reply.History.size(), std::size_t{kStored + 2});
  }
  other.reset();

  // The hog's own connection still answers in its turn: its first reply
  // (any of its calls) arrives whole once it reads.
  Response header;
  shared::GetHistoryReply first;
  ASSERT_FALSE(hog->ReadResponse(header, first));
  EXPECT_EQ(header.Error, "");
  EXPECT_GE(first.History.size(), std::size_t{kStored});
  EXPECT_LE(first.History.size(), std::size_t{kStored + 1});

  // It vanishes with thousands of replies pending: they are dropped silently.
  hog->Reset();
  hog.reset();
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

}  // namespace
}  // namespace velmorin::hostile
