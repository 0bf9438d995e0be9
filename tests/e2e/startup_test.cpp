// Start-up of the real binary: banner, the listener's addresses, a port that
// is taken, clients that leave no trace, and accept failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callserver/io_backend.h"
#include "server/loop_sizing.h"
#include "shared/chat_records.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::e2e {
namespace {

using StartupTest = E2eTest;

TEST_F(StartupTest, PrintsTheBannerAndKeepsRunning) {
  auto server = StartServer();
  EXPECT_EQ(server->Stdout(), "Velmorin server started on port 8080\nWaiting for clients...\n");
  EXPECT_TRUE(PortAccepts("127.0.0.1"));
}

TEST_F(StartupTest, ServesOnIoUringUnlessTheKernelRefusesIt) {
  // Started through the launcher that refuses io_uring, the server serves on
  // epoll; otherwise on io_uring wherever this process may have a ring. It
  // says nothing of its choice.
  const bool expect_ring = ServerBackend() != Backend::kEpoll &&
                           callserver::ProbeIoBackend() == callserver::IoBackendKind::kIoUring;
  auto server = StartServer();
  auto client = Connect("127.0.0.1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendRequest("ChatServer.SendMessage", 1,
                                  shared::SendMessageArgs{"ann", "which loop?"}));
  protocol::Response header;
  shared::SendMessageReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_TRUE(reply.Success);
  EXPECT_EQ(ServesWithIoUring(server->pid()), expect_ring);
  ASSERT_TRUE(server->AwaitLines(3));
  EXPECT_EQ(server->Stdout(),
            "Velmorin server started on port 8080\nWaiting for clients...\n"
            "Received message from ann: which loop?\n");
  EXPECT_EQ(server->Stderr(), "");
}

TEST_F(StartupTest, APortThatIsTakenGivesOneLineAndExitStatusZero) {
  // Another socket holds [::]:8080 for IPv6 and IPv4.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(8080);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 16), 0);

  ServerProcess server;
  ASSERT_TRUE(server.started()) << server.start_error();
  EXPECT_EQ(server.AwaitExit(), std::optional<int>(0));
  EXPECT_EQ(server.Stdout(),
            "Error starting server: listen tcp :8080: bind: Address already in use\n");
  EXPECT_EQ(server.Stderr(), "");
  ::close(holder);
}

// A server killed while it has clients leaves its closed connections behind
// on port 8080 (waiting for the peer's end, or in TIME_WAIT). A new server
// started at once must still open the listener and serve, instead of failing
// to bind until those connections have timed out.
TEST_F(StartupTest, ARestartRightAfterAKillServesAtOnce) {
  auto first = StartServer();
  auto idle = Connect();       // answered once, then idle
  auto pipelined = Connect();  // calls still in flight, the last one cut off
  auto leaving = Connect();    // closes after the kill: TIME_WAIT
  ASSERT_TRUE(idle && pipelined && leaving);
  ASSERT_TRUE(idle->SendRequest("ChatServer.SendMessage", 1, shared::SendMessageArgs{"ann", "hi"}));
  protocol::Response header;
  shared::SendMessageReply reply;
  ASSERT_FALSE(idle->ReadResponse(header, reply));
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    ASSERT_TRUE(pipelined->SendRequest("ChatServer.GetHistory", seq, shared::GetHistoryArgs{}));
  }
  ASSERT_TRUE(pipelined->SendBytes(std::string("\x20\xff\x81", 3)));  // a message begun

  first.reset();  // SIGKILL, then reaped
  leaving->Close();

  ServerProcess second;
  ASSERT_TRUE(second.started()) << second.start_error();
  ASSERT_TRUE(second.AwaitReady()) << "stdout: " << second.Stdout();
  EXPECT_EQ(second.Stdout(), "Velmorin server started on port 8080\nWaiting for clients...\n");
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 7, shared::GetHistoryArgs{}));
  shared::GetHistoryReply history;
  ASSERT_FALSE(client->ReadResponse(header, history));
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_TRUE(history.History.empty());  // a new process starts with an empty history
}

TEST_F(StartupTest, ServesIPv4AndIPv6Clients) {
  auto server = StartServer();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto client = Connect(host);
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        client->SendRequest("ChatServer.SendMessage", 1, shared::SendMessageArgs{host, "hello"}));
    protocol::Response header;
    shared::SendMessageReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    EXPECT_TRUE(reply.Success);
    ASSERT_FALSE(reply.History.empty());
    EXPECT_EQ(reply.History[reply.History.size() - 1], (shared::Message{host, "hello"}));
  }
}

// A client that only connects and leaves, or whose input is no value stream
// at all (its connection ends without a response), leaves no trace: the
// server still serves, and its output holds the banner alone.
TEST_F(StartupTest, ClientsThatLeaveOrSendNoValueStreamLeaveNoTrace) {
  const struct {
    const char* name;
    std::string bytes;  // sent before the client waits for the close
    int times;
  } cases[] = {
      {"connects and closes", "", 5},
      {"sends bytes that are no value stream", std::string("\x80garbage", 8), 1},
  };
  auto server = StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.times; ++i) {
      auto client = Connect();
      ASSERT_TRUE(client);
      if (c.bytes.empty()) {
        client->Close();
        continue;
      }
      ASSERT_TRUE(client->SendBytes(c.bytes));
      EXPECT_EQ(client->ReceiveUntilClosed(), "");
    }
  }
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
  protocol::Response header;
  shared::GetHistoryReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(server->Stdout(), "Velmorin server started on port 8080\nWaiting for clients...\n");
  EXPECT_EQ(server->Stderr(), "");
}

// Out of descriptors: each failed accept prints its line and accepting goes
// on at once; once descriptors are free again, clients are served.
TEST_F(StartupTest, AcceptFailuresArePrintedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (a pipe to probe
  // memory, for one) and report false errors when the process has none left.
  GTEST_SKIP() << "not meaningful under sanitizers";
#endif
  // Fewer than one loop per CPU needs on a large machine: the server then
  // runs with the loops this leaves room for, and a few descriptors stay for
  // connections.
  constexpr int kMaxOpenFiles = 16;
  ServerProcess server(StdoutMode::kCaptured, kMaxOpenFiles);
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.AwaitReady()) << server.Stdout() << server.Stderr();

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kMaxOpenFiles; ++i) clients.push_back(Connect());
  ASSERT_TRUE(server.AwaitLines(3));
  clients.clear();  // their connections end and free the server's descriptors

  // Served again: new connections are accepted and answered.
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
  protocol::Response header;
  shared::GetHistoryReply reply;
  const Error read = client->ReadResponse(header, reply);
  ASSERT_FALSE(read) << read.text() << "\nstderr: " << server.Stderr().substr(0, 2000);

  const std::vector<std::string> lines = server.StdoutLines();
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i],
              "Error accepting connection: accept tcp [::]:8080: accept: Too many open files")
        << "line " << i;
  }
}

// The threads of a server: how many of each kind, by the name's prefix
// ("loop-", "call-"); the numbers after the prefix run from 0 without a gap.
struct ThreadCensus {
  int loops = 0;
  int calls = 0;
  int others = 0;
  bool numbered_in_order = true;
};

ThreadCensus CountThreads(pid_t pid) {
  ThreadCensus census;
  std::map<std::string, std::vector<int>> numbers;
  for (const std::string& name : ThreadNames(pid)) {
    if (name.rfind("loop-", 0) == 0 || name.rfind("call-", 0) == 0) {
      numbers[name.substr(0, 5)].push_back(std::stoi(name.substr(5)));
    } else {
      ++census.others;
    }
  }
  for (auto& [prefix, seen] : numbers) {
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] != static_cast<int>(i)) census.numbered_in_order = false;
    }
    (prefix == "loop-" ? census.loops : census.calls) = static_cast<int>(seen.size());
  }
  return census;
}

// One loop per CPU the server may use, whatever this machine has: all the
// CPUs the tests may use (bounded by a cgroup quota where there is one), or
// one when the server is pinned to a single CPU. Its threads are named:
// loop-N, call-N (at least two), and the main thread.
TEST_F(StartupTest, RunsOneLoopPerUsableCpuAndNamesItsThreads) {
  for (const ServerCpus cpus : {ServerCpus::kAll, ServerCpus::kOne}) {
    SCOPED_TRACE(cpus == ServerCpus::kOne ? "pinned to one CPU" : "every CPU");
    const bool pinned = cpus == ServerCpus::kOne;
    ServerProcess server(StdoutMode::kCaptured, 0, cpus);
    ASSERT_TRUE(server.started()) << server.start_error();
    ASSERT_TRUE(server.AwaitReady()) << server.Stdout() << server.Stderr();
    // Every thread is running and named before the banner.
    const ThreadCensus census = CountThreads(server.pid());
    const int expected_loops = pinned ? 1 : static_cast<int>(server::UsableCpus());
    EXPECT_EQ(census.loops, expected_loops);
    EXPECT_EQ(census.calls, std::max(2, expected_loops));
    EXPECT_EQ(census.others, 1);
    EXPECT_TRUE(census.numbered_in_order);
    auto client = Connect();
    ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 1, shared::GetHistoryArgs{}));
    protocol::Response header;
    shared::GetHistoryReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    EXPECT_EQ(header.Seq, 1u);
  }
}

// Whatever the limit on descriptors, the server never aborts: it serves with
// the loops it could set up, or, when not even one can be set up, it prints
// one line and ends with a failure status. (Below a handful of descriptors
// the listener itself cannot be opened: the start-up failure line, status 0.)
TEST_F(StartupTest, EveryDescriptorLimitEndsInServingOrInOneLineNeverInAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  const std::string banner = "Velmorin server started on port 8080\nWaiting for clients...\n";
  const std::string no_loop = "Error setting up connection loops: ";
  bool some_failed = false;
  bool some_served = false;
  for (int limit = 5; limit <= 40; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ServerProcess server(StdoutMode::kCaptured, limit);
    ASSERT_TRUE(server.started()) << server.start_error();
    ASSERT_TRUE(server.AwaitLines(1)) << server.Stderr();
    const std::string first = server.StdoutLines().front();
    if (first.rfind(no_loop, 0) == 0) {
      some_failed = true;
      EXPECT_EQ(server.AwaitExit(), std::optional<int>(1));
      EXPECT_EQ(server.Stdout(), first + "\n");
      EXPECT_NE(first.find("Too many open files"), std::string::npos) << first;
      continue;
    }
    if (first.rfind("Error starting server: ", 0) == 0) {
      EXPECT_EQ(server.AwaitExit(), std::optional<int>(0));
      continue;
    }
    ASSERT_TRUE(server.AwaitLines(2));
    ASSERT_EQ(server.Stdout().substr(0, banner.size()), banner);
    some_served = true;
    const ThreadCensus census = CountThreads(server.pid());
    EXPECT_GE(census.loops, 1);
    EXPECT_LE(census.loops, static_cast<int>(server::UsableCpus()));
    EXPECT_EQ(server.Stderr(), "");
    // Still running: it is killed when `server` goes.
    EXPECT_EQ(::kill(server.pid(), 0), 0);
  }
  EXPECT_TRUE(some_failed);
  EXPECT_TRUE(some_served);
}

}  // namespace
}  // namespace velmorin::e2e
