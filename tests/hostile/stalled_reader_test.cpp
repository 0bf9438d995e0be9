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

using protocol::Response;

TEST_F(HostileTest, APeerThatNeverReadsHoldsUpOnlyItsOwnConnection) {
  constexpr int kStored = 2000;
  constexpr int kPending = 2000;
  StoreMessages(kStored, 1 * kKiB, "loader");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  // A message, then two thousand calls each answered with the whole 2 MiB
  // history, then another message. The server reads a bounded number of
  // them and then waits for the peer to read.
  auto hog = Connect();
  ASSERT_FALSE(
      hog->AddRequest("ChatServer.SendMessage", 0, shared::SendMessageArgs{"hog", "first"}));
  for (int i = 1; i <= kPending; ++i) {
    ASSERT_FALSE(hog->AddRequest("ChatServer.GetHistory", static_cast<std::uint64_t>(i),
                                 shared::GetHistoryArgs{}));
  }
  ASSERT_FALSE(hog->AddRequest("ChatServer.SendMessage", kPending + 1,
                               shared::SendMessageArgs{"hog", "last"}));
  ASSERT_TRUE(hog->SendPending());
  Remember({"hog", "first"});
  ASSERT_TRUE(server().AwaitLines(++stdout_lines_));

  // Copying the history into each pending reply would take gigabytes;
  // sharing it, for the bounded number of calls read, takes a few words each.
  const std::size_t resident_pending = SettledResident();
  std::printf("a peer with %d unread calls on a %d-message history: %zu MiB above %zu MiB\n",
              kPending, kStored,
              (resident_pending - std::min(resident_pending, resident_before)) / kMiB,
              resident_before / kMiB);
  if (!kSanitized) {
    EXPECT_LT(resident_pending, resident_before + 100 * kMiB)
        << "the unread calls cost " << (resident_pending - resident_before) / kMiB << " MiB";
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
  // (of any of its calls) arrives whole once it reads.
  Response header;
  shared::SendMessageReply first;  // takes a GetHistoryReply's History too
  ASSERT_FALSE(hog->ReadResponse(header, first));
  EXPECT_EQ(header.Error, "");
  EXPECT_GE(first.History.size(), std::size_t{kStored});
  EXPECT_LE(first.History.size(), std::size_t{kStored + 2});

  // It vanishes with its replies pending: they are dropped silently. The
  // requests that had reached the server are still carried out, its last
  // message among them, and once its connection is gone they all have been.
  hog->Reset();
  hog.reset();
  Remember({"hog", "last"});
  ExpectDescriptorsBackTo(descriptors_before);
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
}

}  // namespace
}  // namespace velmorin::hostile
