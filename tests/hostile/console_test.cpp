// A standard output that takes nothing, or that blocks. Closed, or a pipe
// without a reader, the server goes on serving and storing; blocked, the chat
// calls wait for the console while the reading of connections goes on, and
// everything is answered once it unblocks.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_fixture.h"

namespace velmorin::hostile {
namespace {

using protocol::Response;
using namespace std::chrono_literals;

// A standard output that takes nothing: closed before the server starts, or a
// pipe whose reader has gone (where a write would raise SIGPIPE unless it is
// ignored). Either way the server serves and stores everything, gives back
// what the scenario took, and prints nothing on standard error (the fixture's
// TearDown).
struct DeadStdout {
  const char* name;
  e2e::StdoutMode mode;
  friend void PrintTo(const DeadStdout& d, std::ostream* os) { *os << d.name; }
};

class DeadStdoutTest : public HostileTest, public ::testing::WithParamInterface<DeadStdout> {
 protected:
  DeadStdoutTest() { stdout_mode_ = GetParam().mode; }
};

INSTANTIATE_TEST_SUITE_P(Modes, DeadStdoutTest,
                         ::testing::Values(DeadStdout{"closed", e2e::StdoutMode::kClosed},
                                           DeadStdout{"no_reader", e2e::StdoutMode::kNoReader}),
                         [](const ::testing::TestParamInfo<DeadStdout>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(DeadStdoutTest, TheServerGoesOnAndLosesNothing) {
  if (GetParam().mode == e2e::StdoutMode::kClosed) {
    // No socket took the number of a closed standard stream: standard input
    // and output both lead nowhere.
    for (const char* fd : {"0", "1"}) {
      const std::string path = "/proc/" + std::to_string(pid()) + "/fd/" + fd;
      char target[256] = {};
      ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0) << path;
      EXPECT_STREQ(target, "/dev/null") << path;
    }
  }
  Send("ann", "first");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  StoreMessages(500, 512, "loader");
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([this, c] {
      for (int i = 0; i < 25; ++i) {
        auto client = Connect();
        if (!client) return;
        Response header;
        shared::SendMessageReply reply;
        EXPECT_TRUE(client->SendRequest(
            "ChatServer.SendMessage", i,
            shared::SendMessageArgs{"c" + std::to_string(c), std::to_string(i)}));
        EXPECT_FALSE(client->ReadResponse(header, reply));
        EXPECT_TRUE(reply.Success);
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 25; ++i) Remember({"c" + std::to_string(c), std::to_string(i)});
  }
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
}

class BlockedStdoutTest : public HostileTest {
 protected:
  BlockedStdoutTest() { stdout_mode_ = e2e::StdoutMode::kStalled; }
};

// True when something (an answer, or the end) has already reached `client`.
bool HasAnswered(const TestClient& client) {
  pollfd pfd{client.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

TEST_F(BlockedStdoutTest, CallsWaitForTheConsoleAndAllAreAnsweredWhenItUnblocks) {
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();

  // A console line far longer than a pipe holds blocks in its write, under
  // the history's lock; the test goes on once the server is stuck in it.
  const std::string big(1 * kMiB, 'b');
  auto writer = Connect();
  ASSERT_TRUE(
      writer->SendRequest("ChatServer.SendMessage", 1, shared::SendMessageArgs{"big", big}));
  Remember({"big", big});
  ASSERT_TRUE(server().AwaitStdoutBlocked()) << "the console write never blocked";

  // Every chat call now waits for the console, as long as it stays blocked:
  // more SendMessage calls wait than this machine has threads, so that a
  // server whose waiting calls held its I/O threads would stop reading.
  const int waiting_count =
      static_cast<int>(std::max(8u, 2 * (std::thread::hardware_concurrency() + 1)));
  int senders = 0;
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < waiting_count; ++i) {
    waiting.push_back(Connect());
    if (i % 2 == 0) {
      ASSERT_TRUE(
          waiting.back()->SendRequest("ChatServer.GetHistory", i, shared::GetHistoryArgs{}));
    } else {
      const shared::SendMessageArgs args{"waiter", std::to_string(i)};
      ASSERT_TRUE(waiting.back()->SendRequest("ChatServer.SendMessage", i, args));
      Remember({args.Sender, args.Content});
      ++senders;
    }
  }
  for (auto& client : waiting) ASSERT_TRUE(AwaitReadByServer(*client));

  // Reading goes on meanwhile: a refused call is answered, and peers come and
  // go, trickle, and reset.
  for (int i = 0; i < 50; ++i) {
    auto other = Connect();
    ASSERT_TRUE(other->SendRequest("ChatServer.Ping", i, shared::GetHistoryArgs{}));
    Response header;
    shared::GetHistoryReply unused;
    ASSERT_FALSE(other->ReadResponse(header, unused));
    EXPECT_EQ(header.Error, "rpc: can't find method ChatServer.Ping");
    if (i % 2 == 0) other->Reset();
  }
  // The server had read every chat call before it answered those fifty, and
  // still none of them has been answered.
  EXPECT_FALSE(HasAnswered(*writer));
  for (const auto& client : waiting) EXPECT_FALSE(HasAnswered(*client));

  // Unblocked, every waiting call is answered with a consistent history.
  server().ResumeStdout();
  {
    Response header;
    shared::SendMessageReply reply;
    ASSERT_FALSE(writer->ReadResponse(header, reply));
    ASSERT_TRUE(reply.Success);
    EXPECT_EQ(reply.History[reply.History.size() - 1].Content, big);
  }
  for (auto& client : waiting) {
    Response header;
    shared::SendMessageReply reply;  // reads a GetHistoryReply's History too
    ASSERT_FALSE(client->ReadResponse(header, reply));
    EXPECT_EQ(header.Error, "");
    EXPECT_FALSE(reply.History.empty());
  }
  writer.reset();
  waiting.clear();
  stdout_lines_ += 1 + static_cast<std::size_t>(senders);
  ASSERT_TRUE(server().AwaitLines(stdout_lines_));
  EXPECT_EQ(server().StdoutLines()[2], "Received message from big: " + big);
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

}  // namespace
}  // namespace velmorin::hostile
