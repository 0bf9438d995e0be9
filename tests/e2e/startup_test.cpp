// Start-up of the real binary: banner, the listener's addresses, a port that
// is taken, clients that leave no trace, and accept failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callserver/io_backend.h"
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
  constexpr int kMaxOpenFiles = 16;  // a few more than the server needs idle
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

}  // namespace
}  // namespace velmorin::e2e
