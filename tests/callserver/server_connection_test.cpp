// The connection serving loop in-process, over loopback on an ephemeral port,
// with a test service whose calls can echo, fail, wait for the test, or reply
// with a record that cannot be encoded.
#include "callserver/server_connection.h"

#include "callserver/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/service_declaration.h"
#include "tests/e2e/socket_tables.h"
#include "tests/support/test_client.h"

namespace velmorin::callserver_test {

struct EchoArgs {
  std::string Text;
};
constexpr auto DescribeRecord(codec::Tag<EchoArgs>) {
  return codec::Record<EchoArgs>("callserver_test", "EchoArgs",
                                 codec::Field<&EchoArgs::Text>("Text"));
}

struct EchoReply {
  std::string Text;
};
constexpr auto DescribeRecord(codec::Tag<EchoReply>) {
  return codec::Record<EchoReply>("callserver_test", "EchoReply",
                                  codec::Field<&EchoReply::Text>("Text"));
}

// A reply record none of whose fields travels: the encoder refuses it after
// its description has gone out.
struct Unsendable {
  int hidden = 0;
};
constexpr auto DescribeRecord(codec::Tag<Unsendable>) {
  return codec::Record<Unsendable>("callserver_test", "Unsendable",
                                   codec::Field<&Unsendable::hidden>("hidden"));
}

// Holds calls until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(hold, [&] { return open_; });
  }
  // Waits until `count` calls have reached the gate.
  bool AwaitWaiting(int count) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(30), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class TestService {
 public:
  Error Echo(const EchoArgs& args, EchoReply& reply) {
    reply.Text = args.Text;
    return {};
  }
  Error Fail(const EchoArgs& args, EchoReply&) { return Error::Text("failed: " + args.Text); }
  Error Held(const EchoArgs& args, EchoReply& reply) {
    gate.Pass();
    reply.Text = args.Text;
    return {};
  }
  Error Refused(const EchoArgs&, Unsendable& reply) {
    reply.hidden = 1;
    return {};
  }
  Error Record(const EchoArgs& args, EchoReply& reply) {
    ++recorded;
    reply.Text = args.Text;
    return {};
  }

  Gate gate;
  std::atomic<int> recorded{0};
};

constexpr auto DescribeService(callserver::ServiceTag<TestService>) {
  return callserver::Service<TestService>("TestService",
                                          callserver::Method<&TestService::Echo>("Echo"),
                                          callserver::Method<&TestService::Fail>("Fail"),
                                          callserver::Method<&TestService::Held>("Held"),
                                          callserver::Method<&TestService::Refused>("Refused"),
                                          callserver::Method<&TestService::Record>("Record"));
}

}  // namespace velmorin::callserver_test

namespace velmorin::callserver {
namespace {

using callserver_test::EchoArgs;
using callserver_test::EchoReply;
using callserver_test::TestService;
using protocol::Response;
using testing::TestClient;

// Sends standard error to a pipe while it lives; Take() gives what arrived.
class StderrCapture {
 public:
  StderrCapture() {
    saved_ = ::dup(STDERR_FILENO);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrCapture() { Restore(); }
  std::string Take() {
    Restore();
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(read_end_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int read_end_ = -1;
};

// Every test runs on each back end the kernel offers.
class ServerConnectionTest : public ::testing::TestWithParam<IoBackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == IoBackendKind::kIoUring && ProbeIoBackend() != IoBackendKind::kIoUring) {
      GTEST_SKIP() << "io_uring is refused here";
    }
    ASSERT_FALSE(table_.AddService(service_));
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  void TearDown() override {
    service_.gate.Open();  // a failed test must not leave calls blocked
    // The clients are gone: every connection ends before the loops stop, so
    // that nothing of a connection is left behind with them.
    EXPECT_TRUE(AwaitEnded(started_)) << "a connection did not end";
    loops_.clear();
  }

  // Connects a client and starts serving its connection, with its calls on
  // `pool` (by default the fixture's two threads).
  std::unique_ptr<TestClient> Connect() { return Connect(calls_); }
  std::unique_ptr<TestClient> Connect(asio::thread_pool& pool) {
    std::string error;
    auto client = TestClient::Connect("127.0.0.1", port_, &error);
    EXPECT_TRUE(client) << error;
    asio::ip::tcp::socket socket = acceptor_.accept();
    ++started_;
    LoopsFor(pool).Adopt(socket.release());
    return client;
  }

  // Two loops whose calls run on `pool`, made on first use.
  ConnectionLoops& LoopsFor(asio::thread_pool& pool) {
    auto& loops = loops_[&pool];
    if (!loops) {
      loops = std::make_unique<ConnectionLoops>(
          table_, pool, 2, GetParam(),
          [this] {
            std::lock_guard<std::mutex> hold(mu_);
            ++ended_;
            cv_.notify_all();
          },
          placement_);
      EXPECT_EQ(loops->kind(), GetParam());
    }
    return *loops;
  }

  // Waits until `count` connections have ended.
  bool AwaitEnded(int count) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(30), [&] { return ended_ >= count; });
  }

  TestService service_;
  ServiceTable table_;
  asio::io_context io_;
  asio::thread_pool calls_{2};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::map<asio::thread_pool*, std::unique_ptr<ConnectionLoops>> loops_;
  LoopPlacement placement_;  // of loops made from now on
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, ServerConnectionTest,
                         ::testing::Values(IoBackendKind::kIoUring, IoBackendKind::kEpoll),
                         [](const ::testing::TestParamInfo<IoBackendKind>& info) {
                           return info.param == IoBackendKind::kIoUring ? "io_uring" : "epoll";
                         });

TEST_P(ServerConnectionTest, PipelinedRequestsAreAnsweredWithTheirOwnSeq) {
  auto client = Connect();
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_FALSE(
        client->AddRequest("TestService.Echo", seq, EchoArgs{"text" + std::to_string(seq)}));
  }
  ASSERT_TRUE(client->SendPending());  // all three in one write

  std::map<std::uint64_t, std::string> answers;
  for (int i = 0; i < 3; ++i) {
    Response header;
    EchoReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    EXPECT_EQ(header.ServiceMethod, "TestService.Echo");
    EXPECT_EQ(header.Error, "");
    answers[header.Seq] = reply.Text;
  }
  EXPECT_EQ(answers,
            (std::map<std::uint64_t, std::string>{{1, "text1"}, {2, "text2"}, {3, "text3"}}));
}

TEST_P(ServerConnectionTest, DispatchErrorsAnswerWithEmptyBodyAndServingGoesOn) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"TestService.Ping", "rpc: can't find method TestService.Ping"},
      {"Nobody.Echo", "rpc: can't find service Nobody.Echo"},
      {"TestService", "rpc: service/method request ill-formed: TestService"},
      {"", "rpc: service/method request ill-formed: "},
  };
  auto client = Connect();
  std::uint64_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->SendRequest(c.name, seq, EchoArgs{"dropped"}));
    Response header;
    EchoReply untouched{"untouched"};
    ASSERT_FALSE(client->ReadResponse(header, untouched));
    EXPECT_EQ(header.ServiceMethod, c.name);
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, c.error);
    ++seq;
  }
  ASSERT_TRUE(client->SendRequest("TestService.Echo", 99, EchoArgs{"still here"}));
  Response header;
  EchoReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 99u);
  EXPECT_EQ(reply.Text, "still here");
}

TEST_P(ServerConnectionTest, AnArgumentThatCannotBeDecodedIsAnsweredWithTheDecoderText) {
  auto client = Connect();
  // A text value where the EchoArgs record is due.
  ASSERT_TRUE(client->SendRequest("TestService.Echo", 5, std::string("not a record")));
  Response header;
  EchoReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 5u);
  EXPECT_EQ(header.Error,
            "codec: type mismatch in decoder: want struct type callserver_test.EchoArgs; "
            "got non-struct");

  ASSERT_TRUE(client->SendRequest("TestService.Echo", 6, EchoArgs{"next"}));
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 6u);
  EXPECT_EQ(reply.Text, "next");
}

TEST_P(ServerConnectionTest, AnOperationErrorIsAnsweredWithItsText) {
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("TestService.Fail", 8, EchoArgs{"why"}));
  Response header;
  EchoReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.ServiceMethod, "TestService.Fail");
  EXPECT_EQ(header.Seq, 8u);
  EXPECT_EQ(header.Error, "failed: why");
}

TEST_P(ServerConnectionTest, AClientClosingAtOnceEndsTheConnection) {
  auto client = Connect();
  client->Close();
  EXPECT_TRUE(AwaitEnded(1));
}

TEST_P(ServerConnectionTest, HalfCloseAfterAHeaderGetsTheEndOfStreamError) {
  auto client = Connect();
  ASSERT_FALSE(client->AddHeader("TestService.Echo", 4));
  ASSERT_TRUE(client->SendPending());
  client->ShutdownWrite();

  Response header;
  EchoReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.ServiceMethod, "TestService.Echo");
  EXPECT_EQ(header.Seq, 4u);
  EXPECT_EQ(header.Error, "EOF");
  EXPECT_TRUE(client->ServerClosed());
  EXPECT_TRUE(AwaitEnded(1));
}

TEST_P(ServerConnectionTest, AHeaderThatCannotBeDecodedEndsTheConnectionAfterCallsInFlight) {
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("TestService.Held", 7, EchoArgs{"late"}));
  ASSERT_TRUE(service_.gate.AwaitWaiting(1));
  // A length prefix that no stream may hold: the next header cannot be read.
  ASSERT_TRUE(client->SendBytes("\x80"));
  // The call ends after the reading has met the prefix: once the server has
  // taken it in. The outcome below must hold in either order.
  ASSERT_TRUE(e2e::AwaitReadByPeer(client->fd(),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  service_.gate.Open();

  Response header;
  EchoReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_EQ(reply.Text, "late");
  EXPECT_TRUE(client->ServerClosed());  // and nothing was answered for the bad header
  EXPECT_TRUE(AwaitEnded(1));
}

TEST_P(ServerConnectionTest, AResponseThatCannotBeEncodedSendsTheHeaderReportsAndCloses) {
  StderrCapture stderr_capture;
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("TestService.Refused", 3, EchoArgs{}));

  Response header;
  ASSERT_FALSE(client->Read(header));
  EXPECT_EQ(header.ServiceMethod, "TestService.Refused");
  EXPECT_EQ(header.Seq, 3u);
  EXPECT_EQ(header.Error, "");
  // The body's description went out, its value never does.
  callserver_test::Unsendable body;
  EXPECT_EQ(client->Read(body), Error::Text("unexpected EOF"));
  EXPECT_TRUE(AwaitEnded(1));

  const std::string line = stderr_capture.Take();
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot encode reply body: )"
                       R"(codec: type callserver_test\.Unsendable has no exported fields\n)")))
      << line;
}

TEST_P(ServerConnectionTest, AFailedWriteIsSilentAndTheConnectionEndsWhenReadingFails) {
  StderrCapture stderr_capture;
  auto client = Connect();
  ASSERT_FALSE(client->AddRequest("TestService.Held", 1, EchoArgs{"a"}));
  ASSERT_FALSE(client->AddRequest("TestService.Held", 2, EchoArgs{"b"}));
  ASSERT_TRUE(client->SendPending());
  ASSERT_TRUE(service_.gate.AwaitWaiting(2));
  client->Reset();  // the peer vanishes with two calls in flight
  service_.gate.Open();

  EXPECT_TRUE(AwaitEnded(1));
  EXPECT_EQ(stderr_capture.Take(), "");
}

TEST_P(ServerConnectionTest, ConnectionsAreServedIndependently) {
  auto held = Connect();
  ASSERT_TRUE(held->SendRequest("TestService.Held", 1, EchoArgs{"held"}));
  ASSERT_TRUE(service_.gate.AwaitWaiting(1));

  // A second connection answers while the first one's call is still held.
  auto other = Connect();
  ASSERT_TRUE(other->SendRequest("TestService.Echo", 2, EchoArgs{"free"}));
  Response header;
  EchoReply reply;
  ASSERT_FALSE(other->ReadResponse(header, reply));
  EXPECT_EQ(reply.Text, "free");

  service_.gate.Open();
  ASSERT_FALSE(held->ReadResponse(header, reply));
  EXPECT_EQ(reply.Text, "held");
}

TEST_P(ServerConnectionTest, AConnectionThatOwesTooManyResponsesIsNotReadFurther) {
  // Enough pool threads for every call the connection may owe to wait at
  // the gate at once.
  constexpr int kOwed = static_cast<int>(ServerConnection::kMaxOwedResponses);
  asio::thread_pool wide_pool(kOwed + 4);
  auto client = Connect(wide_pool);
  for (int i = 0; i < kOwed; ++i) {
    ASSERT_FALSE(client->AddRequest("TestService.Held", i, EchoArgs{std::to_string(i)}));
  }
  ASSERT_FALSE(client->AddRequest("TestService.Record", kOwed, EchoArgs{"behind"}));
  ASSERT_TRUE(client->SendPending());

  // Every call owed waits, so nothing can be answered: the request behind
  // them is not read (it is already in the server's read-ahead buffer).
  ASSERT_TRUE(service_.gate.AwaitWaiting(kOwed));
  EXPECT_EQ(service_.recorded.load(), 0);

  // Once the calls answer, the request behind them is read and answered too.
  service_.gate.Open();
  std::vector<int> answers(kOwed + 1, 0);
  for (int i = 0; i <= kOwed; ++i) {
    Response header;
    EchoReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    ASSERT_LE(header.Seq, std::uint64_t{kOwed});
    EXPECT_EQ(reply.Text, header.Seq == kOwed ? "behind" : std::to_string(header.Seq));
    ++answers[header.Seq];
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kOwed + 1);
  EXPECT_EQ(service_.recorded.load(), 1);
  client.reset();
  EXPECT_TRUE(AwaitEnded(1));
}

TEST_P(ServerConnectionTest, APeerThatReadsGetsEveryPipelinedCall) {
  // Far more calls than a connection may owe at once, all sent before any
  // reply is read; the replies are read while the requests still go out.
  constexpr int kCalls = 5000;
  auto client = Connect();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(client->AddRequest("TestService.Record", i, EchoArgs{std::to_string(i)}));
  }
  std::thread sender([&] { EXPECT_TRUE(client->SendPending()); });
  std::vector<int> answers(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    Response header;
    EchoReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    ASSERT_LT(header.Seq, std::uint64_t{kCalls});
    EXPECT_EQ(reply.Text, std::to_string(header.Seq));
    ++answers[header.Seq];
  }
  sender.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kCalls);
  EXPECT_EQ(service_.recorded.load(), kCalls);
}

}  // namespace
}  // namespace velmorin::callserver

namespace velmorin::callserver {
namespace {

// At light load every connection is served by the first loop, which then
// wakes once for the calls that arrive together instead of each loop waking
// for one.
TEST_P(ServerConnectionTest, LightLoadIsServedByTheFirstLoop) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(Connect());
    Response header;
    EchoReply reply;
    ASSERT_TRUE(clients.back()->SendRequest("TestService.Echo", 1, EchoArgs{"light"}));
    ASSERT_FALSE(clients.back()->ReadResponse(header, reply));
    EXPECT_EQ(reply.Text, "light");
  }
  EXPECT_EQ(LoopsFor(calls_).ConnectionCounts(), (std::vector<std::size_t>{8, 0}));
}

// Connections moved between loops while their calls go on (here every loop
// counts as overloaded and as roomy, so that connections keep moving every
// window): every call is answered once, with its own text, whichever loop
// serves it.
TEST_P(ServerConnectionTest, ConnectionsMovedUnderLoadLoseNothing) {
  placement_ = LoopPlacement{1001, 0};
  constexpr int kClients = 8;
  constexpr int kInFlight = 8;
  constexpr int kRounds = 150;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  std::atomic<int> wrong{0};
  // Set once the second loop has served some of them (all are placed on the
  // first); the clients go on until then.
  std::atomic<bool> moved{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      TestClient& client = *clients[c];
      std::uint64_t seq = 0;
      for (int round = 0;
           round < kRounds || (!moved && std::chrono::steady_clock::now() < deadline); ++round) {
        for (int k = 0; k < kInFlight; ++k) {
          ++seq;
          if (client.AddRequest("TestService.Echo", seq, EchoArgs{std::to_string(seq)})) ++wrong;
        }
        if (!client.SendPending()) ++wrong;
        std::set<std::uint64_t> answered;
        for (int k = 0; k < kInFlight; ++k) {
          Response header;
          EchoReply reply;
          if (client.ReadResponse(header, reply) || reply.Text != std::to_string(header.Seq) ||
              header.Seq + kInFlight <= seq || header.Seq > seq ||
              !answered.insert(header.Seq).second) {
            ++wrong;
            return;
          }
        }
      }
    });
  }
  while (!moved && wrong == 0 && std::chrono::steady_clock::now() < deadline) {
    moved = LoopsFor(calls_).ConnectionCounts()[1] > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(moved);
  EXPECT_EQ(wrong.load(), 0);
  // Each is served by one loop or the other, once it is not on its way.
  bool all_served = false;
  while (!all_served && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::size_t> counts = LoopsFor(calls_).ConnectionCounts();
    all_served = counts[0] + counts[1] == static_cast<std::size_t>(kClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(all_served);
}

}  // namespace
}  // namespace velmorin::callserver
