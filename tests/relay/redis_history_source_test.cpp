// The gateway's history read from the stream, in-process against a real
// redis-server in a network of its own: an epoch loaded and followed, a new
// epoch replacing the history (one new store, as a resync), a connection lost
// and made again, which goes on without a resync, and a stream lost and
// written again from epoch 1.
#include "web/redis_history_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/redis_history_stream.h"
#include "relay/relay_processes.h"
#include "tests/e2e/private_network.h"
#include "web/json_api.h"

namespace velmorin::web {
namespace {

using relay::testing::Local;
using relay::testing::Patience;
using relay::testing::RedisProcess;

constexpr std::uint16_t kPort = 6379;

// What the mirror tells: every store with its size, and the status.
class Recorder final : public HistoryListener {
 public:
  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override {
    std::lock_guard lock(mu_);
    if (stores_.empty() || stores_.back() != store) stores_.push_back(store);
    size_ = size;
  }
  void OnStatus(bool online, const std::string&) override {
    std::lock_guard lock(mu_);
    if (online_ && !online) ++losses_;
    online_ = online;
  }

  // The number of stores heard of, and the last one's published JSON.
  std::size_t stores() {
    std::lock_guard lock(mu_);
    return stores_.size();
  }
  std::vector<std::string> Json() {
    std::lock_guard lock(mu_);
    std::vector<std::string> json;
    for (std::size_t i = 0; i < size_; ++i) json.emplace_back(stores_.back()->Json(i));
    return json;
  }
  bool online() {
    std::lock_guard lock(mu_);
    return online_;
  }
  int losses() {
    std::lock_guard lock(mu_);
    return losses_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const HistoryStore>> stores_;
  std::size_t size_ = 0;
  bool online_ = false;
  int losses_ = 0;
};

std::vector<shared::Message> Texts(const std::string& prefix, int count) {
  std::vector<shared::Message> messages;
  for (int i = 0; i < count; ++i) messages.push_back({"ann", prefix + std::to_string(i)});
  return messages;
}

std::vector<std::string> JsonOf(const std::vector<shared::Message>& messages) {
  std::vector<std::string> json;
  for (const shared::Message& message : messages) json.push_back(MessageJson(message));
  return json;
}

class RedisHistorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterFreshNetwork(&why)) GTEST_SKIP() << why;
    StartRedis();
  }

  void StartRedis() {
    redis_.reset();
    redis_ = std::make_unique<RedisProcess>(kPort);
    ASSERT_TRUE(redis_->AwaitReady()) << redis_->child().Output();
  }

  // Appends `messages` to `epoch` from message `first` on, as a relay does
  // (opening the epoch first when `first` is 0).
  void Write(std::uint64_t epoch, std::size_t first, const std::vector<shared::Message>& messages) {
    std::unique_ptr<relay::RedisConnection> connection;
    ASSERT_FALSE(
        relay::RedisConnection::Connect(Local(kPort), std::chrono::seconds(5), connection));
    relay::RedisHistoryStream stream(*connection, std::string(relay::kDefaultStreamKey));
    if (first == 0) {
      ASSERT_FALSE(stream.BeginEpoch(epoch));
    }
    std::vector<relay::AppendResult> results;
    ASSERT_FALSE(stream.Append(epoch, first, messages, results));
  }

  bool AwaitJson(const std::vector<std::string>& json) {
    return e2e::PollUntil(Patience(), [&] { return recorder_.Json() == json; });
  }

  std::unique_ptr<RedisProcess> redis_;
  Recorder recorder_;
  HistoryMirror mirror_{&recorder_};
  RedisSourceTiming timing_{.block = std::chrono::milliseconds(200),
                            .lag_interval = std::chrono::milliseconds(50),
                            .call_timeout = std::chrono::milliseconds(5'000),
                            .connect_timeout = std::chrono::milliseconds(3'000),
                            .first_backoff = std::chrono::milliseconds(20),
                            .max_backoff = std::chrono::milliseconds(200)};
};

TEST_F(RedisHistorySourceTest, LoadsTheLastEpochFollowsItAndIsReplacedByTheNext) {
  const std::vector<shared::Message> old_epoch = Texts("old ", 3);
  Write(1, 0, old_epoch);
  // More than one slice of entries, read at start.
  const std::vector<shared::Message> first = Texts("m ", 2500);
  Write(2, 0, first);
  RedisHistorySource source({Local(kPort), std::string(relay::kDefaultStreamKey)}, mirror_,
                            timing_);
  source.Start();
  ASSERT_TRUE(AwaitJson(JsonOf(first)));
  EXPECT_TRUE(recorder_.online());
  EXPECT_EQ(recorder_.stores(), 1u);

  const std::vector<shared::Message> more = Texts("more ", 5);
  Write(2, first.size(), more);
  std::vector<shared::Message> all = first;
  all.insert(all.end(), more.begin(), more.end());
  ASSERT_TRUE(AwaitJson(JsonOf(all)));
  ASSERT_TRUE(e2e::PollUntil(Patience(), [&] {
    const SourceHealth health = source.Report();
    return health.reachable && health.epoch == 2 && health.lag == 0;
  }));

  // A new epoch: opened empty (a new store), then its messages from 0.
  Write(3, 0, {});
  ASSERT_TRUE(AwaitJson({}));
  EXPECT_EQ(recorder_.stores(), 2u);
  const std::vector<shared::Message> next = Texts("next ", 4);
  Write(3, 0, next);
  ASSERT_TRUE(AwaitJson(JsonOf(next)));
  EXPECT_EQ(recorder_.stores(), 2u);
  EXPECT_EQ(source.Report().epoch, 3u);
  source.Stop();
}

TEST_F(RedisHistorySourceTest, AConnectionLostAndMadeAgainGoesOnWithoutAResync) {
  const std::vector<shared::Message> first = Texts("m ", 10);
  Write(1, 0, first);
  RedisHistorySource source({Local(kPort), std::string(relay::kDefaultStreamKey)}, mirror_,
                            timing_);
  source.Start();
  ASSERT_TRUE(AwaitJson(JsonOf(first)));

  // Redis drops the gateway's connection (a restart that kept the stream
  // looks the same): it is made again and goes on where it was.
  std::unique_ptr<relay::RedisConnection> admin;
  ASSERT_FALSE(relay::RedisConnection::Connect(Local(kPort), std::chrono::seconds(5), admin));
  relay::RedisReply reply;
  ASSERT_FALSE(admin->Run({"CLIENT", "KILL", "TYPE", "normal"}, reply));
  ASSERT_EQ(reply->type, REDIS_REPLY_INTEGER);
  ASSERT_GE(reply->integer, 1);
  ASSERT_TRUE(e2e::PollUntil(Patience(), [&] { return recorder_.losses() == 1; }));

  const std::vector<shared::Message> more = Texts("after ", 3);
  Write(1, first.size(), more);
  std::vector<shared::Message> all = first;
  all.insert(all.end(), more.begin(), more.end());
  ASSERT_TRUE(AwaitJson(JsonOf(all)));
  EXPECT_TRUE(e2e::PollUntil(Patience(), [&] { return recorder_.online(); }));
  EXPECT_EQ(recorder_.stores(), 1u) << "a resync where none was due";
  source.Stop();
}

TEST_F(RedisHistorySourceTest, AStreamThatEndsBeforeWhatWasReadReplacesTheHistory) {
  const std::vector<shared::Message> first = Texts("m ", 10);
  Write(4, 0, first);
  RedisHistorySource source({Local(kPort), std::string(relay::kDefaultStreamKey)}, mirror_,
                            timing_);
  source.Start();
  ASSERT_TRUE(AwaitJson(JsonOf(first)));

  // The stream lost, and written again from epoch 1 (a Redis that kept
  // nothing, refilled by the relays).
  StartRedis();
  const std::vector<shared::Message> refilled = Texts("m ", 4);
  Write(1, 0, refilled);
  ASSERT_TRUE(AwaitJson(JsonOf(refilled)));
  EXPECT_GE(recorder_.stores(), 2u);
  EXPECT_EQ(source.Report().epoch, 1u);
  source.Stop();
}

}  // namespace
}  // namespace velmorin::web
