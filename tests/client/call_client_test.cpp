// The call client against the real server binary, each test in a network of
// its own: the typed calls, many calls on one connection, error responses,
// and a server that stops answering or goes away while calls are in flight.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/call_client.h"
#include "client/chat_calls.h"
#include "shared/chat_records.h"
#include "tests/e2e/deadline.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::client {
namespace {

using namespace std::chrono_literals;
using CallClientTest = e2e::E2eTest;

// Long enough never to fire on a loaded machine; a call that hangs still ends.
constexpr auto kPatience = 60s;

std::unique_ptr<CallClient> ConnectTo(const std::string& host) {
  Result<std::unique_ptr<CallClient>> client = CallClient::Connect({host, 8080});
  EXPECT_TRUE(client) << host << ": " << client.error().text();
  return client ? std::move(client.value()) : nullptr;
}

TEST_F(CallClientTest, SendAndHistoryOverIPv4IPv6AndNames) {
  auto server = StartServer();
  const std::vector<std::string> hosts = {"127.0.0.1", "::1", "localhost"};
  std::vector<shared::Message> expected;
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    auto client = ConnectTo(host);
    ASSERT_TRUE(client);
    Result<shared::SendMessageReply> sent = SendMessage(*client, "ann", "hi " + host, kPatience);
    ASSERT_TRUE(sent) << sent.error().text();
    expected.push_back({"ann", "hi " + host});
    EXPECT_TRUE(sent->Success);
    EXPECT_EQ(std::vector<shared::Message>(sent->History.begin(), sent->History.end()), expected);

    Result<shared::GetHistoryReply> history = GetHistory(*client, kPatience);
    ASSERT_TRUE(history) << history.error().text();
    EXPECT_EQ(std::vector<shared::Message>(history->History.begin(), history->History.end()),
              expected);
  }
}

TEST_F(CallClientTest, ManyCallsInFlightOnOneConnectionEachGetTheirOwnReply) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every call is started before any is waited for.
      std::vector<PendingCall<shared::SendMessageReply>> sends;
      std::vector<PendingCall<shared::GetHistoryReply>> reads;
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string text = std::to_string(t) + "/" + std::to_string(i);
        std::string name = "t";
        name += std::to_string(t);
        sends.push_back(StartSendMessage(*client, {name, text}, kPatience));
        reads.push_back(StartGetHistory(*client, kPatience));
      }
      for (int i = 0; i < kCallsEach; ++i) {
        Result<shared::SendMessageReply> sent = sends[i].Wait();
        if (!sent) {
          failures[t] += sent.error().text() + "; ";
          continue;
        }
        // The last message of a SendMessage reply is that call's message.
        const shared::Message& last = sent->History[sent->History.size() - 1];
        if (last.Content != std::to_string(t) + "/" + std::to_string(i)) {
          failures[t] += "call " + std::to_string(i) + " got " + last.Content + "; ";
        }
        if (!reads[i].Wait()) failures[t] += "GetHistory failed; ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  Result<shared::GetHistoryReply> history = GetHistory(*client, kPatience);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->History.size(), std::size_t{kThreads * kCallsEach});
  EXPECT_EQ(client->calls_in_flight(), 0u);
}

TEST_F(CallClientTest, RepliesLongerThanOneReadPieceArriveWhole) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  // Two 6 MiB messages: the history reply is longer than the piece in which
  // a long message is read.
  const std::string big_a(6 << 20, 'a');
  const std::string big_b(6 << 20, 'b');
  ASSERT_TRUE(SendMessage(*client, "ann", big_a, kPatience));
  ASSERT_TRUE(SendMessage(*client, "bob", big_b, kPatience));
  Result<shared::GetHistoryReply> history = GetHistory(*client, kPatience);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_EQ(history->History.size(), 2u);
  EXPECT_TRUE(history->History[0].Content == big_a);
  EXPECT_TRUE(history->History[1].Content == big_b);
}

TEST_F(CallClientTest, AnErrorResponseDeliversTheServerTextAndTheConnectionGoesOn) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  Result<shared::GetHistoryReply> ping =
      client->Call<shared::GetHistoryReply>("ChatServer.Ping", shared::GetHistoryArgs{}, kPatience);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.failure(), Failure::kServer);
  EXPECT_EQ(ping.error().text(), "rpc: can't find method ChatServer.Ping");

  // An argument that does not fit the method's record: the decoder's text.
  Result<shared::SendMessageReply> wrong = client->Call<shared::SendMessageReply>(
      kSendMessageMethod, std::string("not a record"), kPatience);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure(), Failure::kServer);
  EXPECT_EQ(wrong.error().text(),
            "codec: type mismatch in decoder: want struct type shared.SendMessageArgs; got "
            "non-struct");

  Result<shared::SendMessageReply> sent = SendMessage(*client, "ann", "still here", kPatience);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->History.size(), 1u);
}

TEST_F(CallClientTest, AServerThatGoesAwayFailsTheCallsInFlightAndEveryLaterCall) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(SendMessage(*client, "ann", "before", kPatience));

  // A stopped server cannot answer, so the calls are surely in flight when it
  // is killed.
  ASSERT_TRUE(server->Stop());
  auto first = StartGetHistory(*client, kPatience);
  auto second = StartSendMessage(*client, {"ann", "lost"}, kPatience);
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);

  for (Failure failure : {first.Wait().failure(), second.Wait().failure()}) {
    EXPECT_EQ(failure, Failure::kConnection);
  }
  EXPECT_TRUE(client->connection_error());
  Result<shared::GetHistoryReply> later = GetHistory(*client, kPatience);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.failure(), Failure::kConnection);
  EXPECT_EQ(later.error(), client->connection_error());
}

TEST_F(CallClientTest, ACallThatTimesOutFailsAndItsLateReplyIsDropped) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->Stop());
  Result<shared::SendMessageReply> late = SendMessage(*client, "ann", "slow", 200ms);
  ASSERT_TRUE(server->Continue());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.failure(), Failure::kTimeout);

  // The late reply (Seq 0) is dropped and every later call gets its own. The
  // server runs calls concurrently, so a GetHistory may still overtake the
  // late SendMessage: ask until the message shows.
  Result<shared::GetHistoryReply> history = GetHistory(*client, kPatience);
  e2e::PollUntil(
      std::chrono::steady_clock::now() + kPatience,
      [&] {
        if (!history || !history->History.empty()) return true;
        history = GetHistory(*client, kPatience);
        return false;
      },
      20ms);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_EQ(history->History.size(), 1u);
  EXPECT_EQ(history->History[0].Content, "slow");
  EXPECT_EQ(client->calls_in_flight(), 0u);
}

TEST_F(CallClientTest, ClosingTheClientFailsItsCallsInFlight) {
  auto server = StartServer();
  auto client = ConnectTo("127.0.0.1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->Stop());
  auto pending = StartGetHistory(*client, kPatience);
  client->Close();
  Result<shared::GetHistoryReply> outcome = pending.Wait();
  server->Continue();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.failure(), Failure::kConnection);
  EXPECT_EQ(outcome.error().text(), "connection closed");
}

TEST_F(CallClientTest, NoServerListeningIsAConnectionFailure) {
  Result<std::unique_ptr<CallClient>> client = CallClient::Connect({"127.0.0.1", 8080});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.failure(), Failure::kConnection);
  EXPECT_EQ(client.error().text(), "cannot connect to 127.0.0.1:8080: Connection refused");
}

}  // namespace
}  // namespace velmorin::client
