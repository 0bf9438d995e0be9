// Peers that vanish in the middle of a request or of a response, with a reset
// or with the end of their stream: the server drops their connection and
// nothing else; a message whose call ran stays stored.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_fixture.h"
#include "tests/hostile/peer_streams.h"

namespace velmorin::hostile {
namespace {

TEST_F(HostileTest, PeersThatVanishInTheMiddleOfARequest) {
  Send("ann", "before");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  const std::string request =
      RequestStream()
          .Add("ChatServer.SendMessage", 1, shared::SendMessageArgs{"cut", "whole"})
          .bytes();
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(request.size()));
    // A reset: the connection is gone, whatever the server had read of it.
    if (cut < request.size()) {
      auto peer = Connect();
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->SendBytes(std::string_view(request).substr(0, cut)));
      peer->Reset();
    }
    // The end of the stream: a header cut off ends the connection silently;
    // an argument cut off is answered with the decoder's text, then closed.
    auto peer = Connect();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->SendBytes(std::string_view(request).substr(0, cut)));
    peer->ShutdownWrite();
    const ResponsesRead got = ReadResponses(peer->ReceiveUntilClosed());
    EXPECT_EQ(got.broken, "");
    if (cut == request.size()) {
      EXPECT_EQ(got.ok, 1);
      Remember({"cut", "whole"});
    } else {
      EXPECT_EQ(got.ok, 0);
      EXPECT_LE(got.errors, 1);
    }
  }

  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

TEST_F(HostileTest, PeersThatResetInTheMiddleOfAResponse) {
  // A history of 2 MiB, so that every reply takes many writes.
  StoreMessages(500, 4 * kKiB, "loader");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  constexpr int kThreads = 4;
  constexpr int kPeersEach = 25;
  std::mutex mu;
  std::vector<shared::Message> sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPeersEach; ++i) {
        const int n = t * kPeersEach + i;
        auto peer = Connect();
        if (!peer) return;
        // Vanish after part of the first response, somewhere in it.
        const std::size_t keep = 1 + static_cast<std::size_t>(n) * 20011 % kMiB;
        switch (n % 3) {
          case 0:
            EXPECT_TRUE(peer->SendRequest("ChatServer.GetHistory", n, shared::GetHistoryArgs{}));
            break;
          case 1: {
            // Its message is stored: the call ran before its reply was sent.
            const shared::SendMessageArgs args{"peer", "reset " + std::to_string(n)};
            EXPECT_TRUE(peer->SendRequest("ChatServer.SendMessage", n, args));
            std::lock_guard<std::mutex> hold(mu);
            sent.push_back({args.Sender, args.Content});
            break;
          }
          default:
            for (int k = 0; k < 10; ++k) {
              EXPECT_FALSE(peer->AddRequest("ChatServer.GetHistory", k, shared::GetHistoryArgs{}));
            }
            EXPECT_TRUE(peer->SendPending());
            break;
        }
        EXPECT_EQ(peer->ReceiveBytes(keep).size(), keep);
        peer->Reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& m : sent) Remember(m);
  stdout_lines_ += sent.size();

  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

}  // namespace
}  // namespace velmorin::hostile
