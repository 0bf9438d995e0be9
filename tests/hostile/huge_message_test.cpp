// Peers that announce a message just under the 2^33-byte limit and then send
// its bytes slowly, or never: the server may hold only what really arrived,
// and serves everybody else meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/wire_notation.h"
#include "tests/hostile/hostile_fixture.h"

namespace velmorin::hostile {
namespace {

// A length prefix of 2^33 - 1: the longest message the server must accept.
const std::string kLongestPrefix = e2e::Wire("FB 01 FF FF FF FF");

// What a claim may cost beyond the bytes that arrived: the storage of a
// growing buffer may be twice what it holds, plus the next read's room.
std::size_t AllowedFor(std::size_t received, std::size_t peers) {
  return 2 * received + peers * 256 * kKiB + 8 * kMiB;
}

class HugeMessageTest : public HostileTest {
 protected:
  void Report(const char* who, std::size_t sent, std::size_t resident_before,
              std::size_t mapped_before) {
    const std::size_t resident = Resident();
    const std::size_t mapped = Mapped();
    std::printf("%s: %zu KiB sent of 8 GiB announced each: resident +%zu KiB, mapped +%zu KiB\n",
                who, sent / kKiB, (resident - std::min(resident, resident_before)) / kKiB,
                (mapped - std::min(mapped, mapped_before)) / kKiB);
  }
};

TEST_F(HugeMessageTest, AHugeLengthPrefixCostsOnlyTheBytesThatArrive) {
  Send("ann", "before");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t mapped_before = Mapped();
  const std::size_t descriptors_before = Descriptors();

  auto peer = Connect();
  ASSERT_TRUE(peer->SendBytes(kLongestPrefix));
  // Trickle: one byte at a time, each read by the server before the next is
  // sent; everybody else is served meanwhile.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(peer->SendBytes(std::string(1, static_cast<char>(i))));
    ASSERT_TRUE(AwaitReadByServer(*peer));
  }
  Send("bob", "while a peer trickles");
  ExpectCompleteHistory();
  EXPECT_LE(Resident(), resident_before + AllowedFor(200, 1));

  // Then a flood of 16 MiB, still far from the 8 GiB announced.
  const std::string piece(64 * kKiB, 'p');
  std::size_t sent = 200;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(peer->SendBytes(piece));
    sent += piece.size();
  }
  // What the server holds is measured once it has read every byte.
  ASSERT_TRUE(AwaitReadByServer(*peer));
  Report("one peer", sent, resident_before, mapped_before);
  if (!kSanitized) {
    EXPECT_LE(Resident(), resident_before + AllowedFor(sent, 1));
    // Nothing was even reserved for the bytes announced.
    EXPECT_LE(Mapped(), mapped_before + AllowedFor(sent, 1) + 512 * kMiB);
  }
  Send("cyd", "while a peer floods");
  ExpectCompleteHistory();

  // The message never completes: the end of the stream inside it ends the
  // connection without a response.
  peer->ShutdownWrite();
  EXPECT_TRUE(peer->ServerClosed());
  peer.reset();

  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

TEST_F(HugeMessageTest, ManyPeersClaimingHugeMessagesAtOnce) {
  constexpr int kPeers = 200;
  constexpr std::size_t kEach = 256 * kKiB;
  Send("ann", "before");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t mapped_before = Mapped();
  const std::size_t descriptors_before = Descriptors();

  std::vector<std::unique_ptr<TestClient>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(Connect());
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->SendBytes(kLongestPrefix));
  }
  // Every peer sends its bytes in small pieces, in turn.
  const std::string piece(16 * kKiB, 'q');
  for (std::size_t sent = 0; sent < kEach; sent += piece.size()) {
    for (auto& peer : peers) ASSERT_TRUE(peer->SendBytes(piece));
  }
  Send("bob", "while many peers claim 8 GiB each");
  ExpectCompleteHistory();
  for (const auto& peer : peers) ASSERT_TRUE(AwaitReadByServer(*peer));
  Report("200 peers", kPeers * kEach, resident_before, mapped_before);
  if (!kSanitized) {
    const std::size_t received = kPeers * kEach;
    EXPECT_LE(Resident(), resident_before + AllowedFor(received, kPeers));
    EXPECT_LE(Mapped(), mapped_before + AllowedFor(received, kPeers) + 512 * kMiB);
  }

  // Half of them vanish with a reset, the others end their stream.
  for (std::size_t p = 0; p < peers.size(); ++p) {
    if (p % 2 == 0) {
      peers[p]->Reset();
    } else {
      peers[p]->ShutdownWrite();
      EXPECT_TRUE(peers[p]->ServerClosed());
    }
  }
  peers.clear();

  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

// A prefix of 2^33 itself is refused at once: the connection ends without a
// response and without reading what follows.
TEST_F(HugeMessageTest, ALengthPrefixAtTheLimitEndsTheConnection) {
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();
  auto peer = Connect();
  ASSERT_TRUE(peer->SendBytes(e2e::Wire("FB 02 00 00 00 00") + std::string(1000, 'r')));
  EXPECT_TRUE(peer->ServerClosed());
  peer.reset();
  Send("ann", "after");
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

}  // namespace
}  // namespace velmorin::hostile
