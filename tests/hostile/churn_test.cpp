// Ten thousand short-lived connections, one after another: each leaves in its
// own way (at once, with a reset, after a call, before reading its reply, after
// a refused call); the server keeps no descriptor and no memory of any of them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_fixture.h"

namespace velmorin::hostile {
namespace {

using protocol::Response;

TEST_F(HostileTest, TenThousandShortLivedConnections) {
  constexpr int kThreads = 2;
  constexpr int kEach = 5000;
  Send("ann", "before");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  std::vector<std::vector<shared::Message>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto peer = Connect();
        if (!peer) return;
        switch (i % 5) {
          case 0:  // leaves at once
            break;
          case 1:  // resets at once
            peer->Reset();
            break;
          case 2: {  // one call, answered
            Response header;
            shared::GetHistoryReply reply;
            EXPECT_TRUE(peer->SendRequest("ChatServer.GetHistory", i, shared::GetHistoryArgs{}));
            EXPECT_FALSE(peer->ReadResponse(header, reply));
            break;
          }
          case 3: {  // one call, gone before its reply
            const shared::SendMessageArgs args{"t" + std::to_string(t), std::to_string(i)};
            EXPECT_TRUE(peer->SendRequest("ChatServer.SendMessage", i, args));
            sent[t].push_back({args.Sender, args.Content});
            break;
          }
          default: {  // a refused call, answered
            Response header;
            shared::GetHistoryReply unused;
            EXPECT_TRUE(peer->SendRequest("ChatServer.Nothing", i, shared::GetHistoryArgs{}));
            EXPECT_FALSE(peer->ReadResponse(header, unused));
            EXPECT_EQ(header.Error, "rpc: can't find method ChatServer.Nothing");
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& messages : sent) {
    for (auto& m : messages) Remember(m);
    stdout_lines_ += messages.size();
  }
  ASSERT_TRUE(server().AwaitLines(stdout_lines_));

  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

}  // namespace
}  // namespace velmorin::hostile
