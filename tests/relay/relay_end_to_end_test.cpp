// velmorin-relay against the real chat server and Debian's redis-server, in
// a network of its own: every message reaches the stream once and in order
// with two relays at once, one of them killed and started again, and a
// restarted chat server begins a new epoch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/call_client.h"
#include "client/chat_calls.h"
#include "relay/memory_history_stream.h"
#include "relay/relay_processes.h"
#include "tests/e2e/private_network.h"
#include "tests/e2e/server_process.h"

namespace velmorin::relay {
namespace {

using namespace testing;  // NOLINT: the helpers of the relay's tests

constexpr std::uint16_t kRedisPort = 6379;

class RelayEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterFreshNetwork(&why)) GTEST_SKIP() << why;
    redis_ = std::make_unique<RedisProcess>(kRedisPort);
    ASSERT_TRUE(redis_->child().started()) << redis_->child().error();
    ASSERT_TRUE(redis_->AwaitReady()) << redis_->child().Output();
    StartServer();
  }

  void StartServer() {
    server_.reset();
    server_ = std::make_unique<e2e::ServerProcess>();
    ASSERT_TRUE(server_->started()) << server_->start_error();
    ASSERT_TRUE(server_->AwaitReady()) << server_->Stderr();
  }

  // Posts `count` messages "<prefix> i" (from `threads` clients at once);
  // the history afterwards.
  std::vector<shared::Message> Post(const std::string& prefix, int count, int threads = 1) {
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&, t] {
        auto client = client::CallClient::Connect(Local(8080));
        ASSERT_TRUE(client.ok()) << client.error().text();
        for (int i = t; i < count; i += threads) {
          auto sent = client::SendMessage(*client.value(), "poster " + std::to_string(t),
                                          prefix + " " + std::to_string(i), kTimeout);
          ASSERT_TRUE(sent.ok()) << sent.error().text();
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    return History();
  }

  std::vector<shared::Message> History() {
    auto client = client::CallClient::Connect(Local(8080));
    EXPECT_TRUE(client.ok()) << client.error().text();
    if (!client.ok()) return {};
    auto history = client::StartGetHistoryTail(*client.value(), 0, {}, kTimeout).Wait();
    EXPECT_TRUE(history.ok()) << history.error().text();
    return history.ok() ? history->messages() : std::vector<shared::Message>{};
  }

  // Waits until the stream holds `count` entries; the entries then.
  std::vector<StreamEntry> AwaitEntries(std::size_t count) {
    std::vector<StreamEntry> entries;
    e2e::PollUntil(
        Patience(),
        [&] {
          entries = ReadStream(kRedisPort);
          return entries.size() >= count;
        },
        std::chrono::milliseconds(20));
    return entries;
  }

  static constexpr std::chrono::milliseconds kTimeout{30'000};
  std::unique_ptr<RedisProcess> redis_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

// The entries of `epoch` are its opening entry E-0 and then `history`, one
// entry for each message, in order.
void ExpectEpoch(const std::vector<StreamEntry>& entries, std::uint64_t epoch,
                 const std::vector<shared::Message>& history) {
  std::vector<StreamEntry> of_epoch;
  for (const StreamEntry& entry : entries) {
    if (entry.id.epoch == epoch) of_epoch.push_back(entry);
  }
  ASSERT_EQ(of_epoch.size(), history.size() + 1) << "epoch " << epoch;
  EXPECT_EQ(of_epoch.front().id, (StreamEntryId{epoch, 0}));
  for (std::size_t i = 0; i < history.size(); ++i) {
    const StreamEntry& entry = of_epoch[i + 1];
    ASSERT_EQ(entry.id, StreamEntryId::OfMessage(epoch, i)) << "message " << i;
    ASSERT_EQ(entry.message, history[i]) << "message " << i;
  }
}

TEST_F(RelayEndToEndTest, TwoRelaysAppendEveryMessageOnceInOrder) {
  auto first = StartRelay(kRedisPort);
  auto second = StartRelay(kRedisPort);
  Post("early", 50, 4);
  // Messages that arrive while both relays poll, and a burst between polls.
  const std::vector<shared::Message> history = Post("burst", 450, 8);
  ASSERT_EQ(history.size(), 500u);
  std::vector<StreamEntry> entries = AwaitEntries(1 + history.size());
  ExpectEpoch(entries, 1, history);

  // Both relays are past the history: each one more message is appended
  // once by whichever relay is first.
  const std::vector<shared::Message> more = Post("more", 1);
  entries = AwaitEntries(1 + more.size());
  ExpectEpoch(entries, 1, more);
  EXPECT_EQ(first->Errors().find("refused"), std::string::npos) << first->Errors();
  EXPECT_EQ(second->Errors().find("refused"), std::string::npos) << second->Errors();
}

TEST_F(RelayEndToEndTest, AKilledRelayStartedAgainContinuesTheEpoch) {
  auto first = StartRelay(kRedisPort);
  auto second = StartRelay(kRedisPort);
  Post("a", 40, 2);
  ASSERT_EQ(AwaitEntries(1 + 40).size(), 1 + 40u);
  first->Kill(SIGKILL);
  Post("b", 40, 2);
  // The one left has appended them when the killed one comes back.
  ASSERT_EQ(AwaitEntries(1 + 80).size(), 1 + 80u);
  first = StartRelay(kRedisPort);
  second->Kill(SIGKILL);
  const std::vector<shared::Message> history = Post("c", 40, 2);
  ExpectEpoch(AwaitEntries(1 + history.size()), 1, history);
  EXPECT_TRUE(e2e::PollUntil(Patience(), [&] {
    return first->Errors().find("epoch 1: continued after message") != std::string::npos;
  })) << first->Errors();
}

TEST_F(RelayEndToEndTest, ARestartedChatServerBeginsTheNextEpoch) {
  auto first = StartRelay(kRedisPort);
  auto second = StartRelay(kRedisPort);
  const std::vector<shared::Message> old_history = Post("same", 10);
  ASSERT_EQ(AwaitEntries(1 + old_history.size()).size(), 1 + old_history.size());

  // A new server opens epoch 2 before its first message.
  StartServer();
  ExpectEpoch(AwaitEntries(2 + old_history.size()), 2, {});

  // Its history begins as the old one did: still epoch 2.
  const std::vector<shared::Message> new_history = Post("same", 5);
  std::vector<StreamEntry> entries = AwaitEntries(2 + old_history.size() + new_history.size());
  ExpectEpoch(entries, 1, old_history);
  ExpectEpoch(entries, 2, new_history);

  // A relay started now joins epoch 2 where it is.
  second->Kill(SIGKILL);
  first->Kill(SIGKILL);
  auto third = StartRelay(kRedisPort);
  const std::vector<shared::Message> grown = Post("later", 3);
  entries = AwaitEntries(2 + old_history.size() + grown.size());
  ExpectEpoch(entries, 2, grown);
  EXPECT_NE(third->Errors().find("epoch 2: continued after message 5 of "), std::string::npos)
      << third->Errors();

  // The trim of deploy/redis removes epoch 1 and keeps all of epoch 2.
  const std::string trim = std::string(VELMORIN_SOURCE_DIR) +
                           "/deploy/redis/trim-old-epochs.sh 127.0.0.1 " +
                           std::to_string(kRedisPort) + " >/dev/null";
  ASSERT_EQ(std::system(trim.c_str()), 0) << trim;
  entries = ReadStream(kRedisPort);
  ASSERT_EQ(entries.size(), 1 + grown.size());
  ExpectEpoch(entries, 2, grown);
}

TEST_F(RelayEndToEndTest, ARedisThatLostItsDataIsFilledAgain) {
  auto relay = StartRelay(kRedisPort);
  const std::vector<shared::Message> before = Post("kept", 20);
  ASSERT_EQ(AwaitEntries(1 + before.size()).size(), 1 + before.size());

  redis_.reset();  // killed, and nothing of it kept
  const std::vector<shared::Message> during = Post("while down", 5);
  redis_ = std::make_unique<RedisProcess>(kRedisPort);
  ASSERT_TRUE(redis_->AwaitReady()) << redis_->child().Output();
  const std::vector<shared::Message> history = Post("after", 5);
  ExpectEpoch(AwaitEntries(1 + history.size()), 1, history);
}

TEST_F(RelayEndToEndTest, TheStreamKeyIsTheOneGiven) {
  auto relay = StartRelay(kRedisPort, {"--key", "chat:lobby"});
  const std::vector<shared::Message> history = Post("m", 3);
  std::vector<StreamEntry> entries;
  ASSERT_TRUE(e2e::PollUntil(Patience(), [&] {
    entries = ReadStream(kRedisPort, "chat:lobby");
    return entries.size() >= 1 + history.size();
  }));
  ExpectEpoch(entries, 1, history);
  EXPECT_TRUE(ReadStream(kRedisPort).empty());
}

}  // namespace
}  // namespace velmorin::relay
