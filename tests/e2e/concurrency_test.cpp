// Many clients at once against the real binary: the console follows the
// history, and a thousand connections lose no call. (A standard output that
// takes nothing or blocks is the hostile-peer suite's.)
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/chat_records.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::e2e {
namespace {

using protocol::Response;
using ConcurrencyTest = E2eTest;

// Asks over a connection of its own. A failure marks the test but still returns a list, possibly
// empty, so callers check the size before they index into it.
shared::MessageList FetchHistory() {
  auto client = Connect();
  if (!client) return {};
  EXPECT_TRUE(client->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
  Response header;
  shared::GetHistoryReply reply;
  EXPECT_FALSE(client->ReadResponse(header, reply));
  return reply.History;
}

TEST_F(ConcurrencyTest, ConsoleLinesFollowTheHistoryOrder) {
  constexpr int kClients = 8;
  constexpr int kMessagesEach = 25;
  auto server = StartServer();
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop goes on changing it; `failures` can be a reference
    // since all threads are joined before it goes out of scope.
    clients.emplace_back([c, &failures] {
      auto client = Connect();
      if (!client) return void(++failures);
      for (int m = 0; m < kMessagesEach; ++m) {
        const shared::SendMessageArgs args{"client" + std::to_string(c),
                                           "message " + std::to_string(m)};
        Response header;
        shared::SendMessageReply reply;
        // The order keeps a failed send from waiting for an answer, and `Success` is looked at
        // only after a read without error. ReadResponse returns an error, so true means failure
        // here.
        if (!client->SendRequest("ChatServer.SendMessage", m, args) ||
            client->ReadResponse(header, reply) || !reply.Success) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  const shared::MessageList history = FetchHistory();
  ASSERT_EQ(history.size(), std::size_t{kClients * kMessagesEach});
  // Output arrives through a pipe, so an answered call does not mean its line is here yet. With 8
  // clients of 25 messages, 202 lines are due: two from the start and 200 messages.
  ASSERT_TRUE(server->AwaitLines(2 + history.size()));
  const std::vector<std::string> lines = server->StdoutLines();
  ASSERT_EQ(lines.size(), 2 + history.size());
  // A sender's count starts at 0 when first looked up and rises with each of its messages, so
  // "client3" must show "message 0", then "message 1", however the clients interleave.
  std::map<std::string, int> next_of_sender;
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(lines[2 + i],
              "Received message from " + history[i].Sender + ": " + history[i].Content);
    // Each client waited for every answer, so its own messages are in order.
    EXPECT_EQ(history[i].Content, "message " + std::to_string(next_of_sender[history[i].Sender]++));
  }
}

// A thousand connections open at once, each with two calls in flight; every
// call is answered and the history holds every message exactly once.
TEST_F(ConcurrencyTest, AThousandConnectionsLoseNothing) {
  constexpr int kConnections = 1000;
  constexpr int kCallsEach = 2;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit may be raised up to the hard one without special rights. This comes before the
  // server starts, because a child process inherits the limit. The 100 on top of the connections
  // leaves room for other descriptors.
  if (limit.rlim_cur < kConnections + 100 && limit.rlim_max >= kConnections + 100) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kConnections + 100) GTEST_SKIP() << "too few descriptors allowed";

  auto server = StartServer();
  std::vector<std::unique_ptr<TestClient>> clients;
  // All connections are opened before the first call goes out, so they really exist side by side.
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()) << "connection " << c;
  }
  // Every connection sends both calls before any answer is read, which puts 2000 calls on their
  // way.
  for (int c = 0; c < kConnections; ++c) {
    for (int k = 1; k <= kCallsEach; ++k) {
      ASSERT_FALSE(clients[c]->AddRequest(
          "ChatServer.SendMessage", k,
          shared::SendMessageArgs{"c" + std::to_string(c), std::to_string(k)}));
    }
    ASSERT_TRUE(clients[c]->SendPending());
  }
  for (int c = 0; c < kConnections; ++c) {
    // The two answers may come in either order. The set shows that they carry different Seq
    // values.
    std::set<std::uint64_t> seqs;
    for (int k = 1; k <= kCallsEach; ++k) {
      Response header;
      shared::SendMessageReply reply;
      ASSERT_FALSE(clients[c]->ReadResponse(header, reply)) << "connection " << c;
      ASSERT_TRUE(reply.Success);
      ASSERT_FALSE(reply.History.empty());
      // The text sent is the call's own number, so connection 5's answer with Seq 2 must end with
      // "2" from "c5". This ties each answer to its request.
      const shared::Message& last = reply.History[reply.History.size() - 1];
      EXPECT_EQ(last, (shared::Message{"c" + std::to_string(c), std::to_string(header.Seq)}));
      seqs.insert(header.Seq);
    }
    EXPECT_EQ(seqs.size(), std::size_t{kCallsEach});
  }
  clients.clear();

  const shared::MessageList history = FetchHistory();
  ASSERT_EQ(history.size(), std::size_t{kConnections * kCallsEach});
  // The right size alone could hide one lost message and one doubled. Each pair of sender and
  // content was sent once, so 2000 distinct pairs rule that out.
  std::set<std::pair<std::string, std::string>> seen;
  for (const shared::Message& m : history) seen.emplace(m.Sender, m.Content);
  EXPECT_EQ(seen.size(), history.size());
  ASSERT_TRUE(server->AwaitLines(2 + history.size()));
  EXPECT_EQ(server->Stderr(), "");
}

}  // namespace
}  // namespace velmorin::e2e
