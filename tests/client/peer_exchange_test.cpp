// The call client as a peer, byte for byte: what it writes for the first
// exchange of a fresh process, how it reads a server's responses, and what it
// does with responses that come out of order, that nobody waits for, that do
// not fit, or that are cut off. The server side is played by the test over a
// socket pair.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "client/call_client.h"
#include "client/chat_calls.h"
#include "codec/type_registry.h"
#include "shared/chat_records.h"
#include "tests/e2e/first_exchange.h"
#include "tests/e2e/wire_notation.h"

namespace velmorin::client {
namespace {

using e2e::Hex;
using e2e::kFirstRequest;
using e2e::kFirstResponse;
using e2e::kMessageDescription;
using e2e::kMessageListDescription;
using e2e::kResponseDescription;
using e2e::kSecondRequest;
using e2e::kSecondResponse;
using e2e::Wire;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

// A client on one end of a socket pair, numbering its types as a fresh
// process would, and the test on the other end as the server.
class PeerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = fds[1];
    timeval timeout{60, 0};
    ::setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ClientOptions options;
    options.registry = &registry_;
    client_ = std::make_unique<CallClient>(fds[0], options);
  }
  void TearDown() override {
    client_.reset();
    if (server_ >= 0) ::close(server_);
  }

  // What the client wrote: exactly `count` bytes, fewer if it stopped.
  std::string Receive(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      char chunk[4096];
      const ssize_t n = ::recv(server_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(server_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A server stream that has described Response as 64 and GetHistoryReply as
  // 65 (with the list 67 and Message 66): the header and body of a reply.
  static std::string Header(const std::string& method, std::uint64_t seq,
                            const std::string& error = "") {
    std::string payload = Wire("FF 80");
    auto text = [&](const std::string& t) {
      payload += static_cast<char>(t.size());
      payload += t;
    };
    payload += '\x01';
    text(method);
    int last = 0;
    if (seq != 0) {
      payload += '\x01';
      payload += static_cast<char>(seq);  // small Seq values only
      last = 1;
    }
    if (!error.empty()) {
      payload += static_cast<char>(2 - last);
      text(error);
    }
    payload += '\x00';
    return static_cast<char>(payload.size()) + payload;
  }

  codec::TypeRegistry registry_;
  std::unique_ptr<CallClient> client_;
  int server_ = -1;
};

TEST_F(PeerExchangeTest, TheFirstExchangeIsByteForByteThatOfAFreshPeer) {
  auto history = StartGetHistory(*client_, kPatience);
  EXPECT_EQ(Hex(Receive(kFirstRequest.size())), Hex(kFirstRequest));
  ASSERT_EQ(kFirstRequest.size(), 105u);
  Send(kFirstResponse);
  Result<shared::GetHistoryReply> first = history.Wait();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->History.empty());

  auto sent = StartSendMessage(*client_, {"ann", "hi"}, kPatience);
  EXPECT_EQ(Hex(Receive(kSecondRequest.size())), Hex(kSecondRequest));
  Send(kSecondResponse);
  Result<shared::SendMessageReply> second = sent.Wait();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->Success);
  EXPECT_EQ(second->History, (shared::MessageList{{"ann", "hi"}}));
}

TEST_F(PeerExchangeTest, ResponsesArePairedBySeqWhateverTheirOrder) {
  auto first = StartGetHistory(*client_, kPatience);  // Seq 0
  Receive(kFirstRequest.size());
  auto second = StartGetHistory(*client_, kPatience);  // Seq 1
  auto third = StartGetHistory(*client_, kPatience);   // Seq 2
  // Seq 2 answered first, with one message; then an answer for a Seq nobody
  // asked for, which is dropped; then Seq 0 and Seq 1.
  const std::string one_message = Wire(R"(0F FF 82 01 01 01 03 "bob" 01 02 "yo" 00 00)");
  Send(kResponseDescription + Header("ChatServer.GetHistory", 2) +
       Wire(R"(2A FF 81 03 01 01 0F "GetHistoryReply" 01 FF 82 00 01 01 01 07 "History"
               01 FF 86 00 00 00)") +
       kMessageListDescription + kMessageDescription + one_message +
       Header("ChatServer.GetHistory", 9) + Wire("03 FF 82 00") +
       Header("ChatServer.GetHistory", 0) + Wire("03 FF 82 00") +
       Header("ChatServer.GetHistory", 1) + Wire("03 FF 82 00"));
  Result<shared::GetHistoryReply> r3 = third.Wait();
  Result<shared::GetHistoryReply> r1 = first.Wait();
  Result<shared::GetHistoryReply> r2 = second.Wait();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r3->History, (shared::MessageList{{"bob", "yo"}}));
  EXPECT_TRUE(r1->History.empty());
  EXPECT_TRUE(r2->History.empty());
}

TEST_F(PeerExchangeTest, ErrorResponsesAndRepliesThatDoNotFitFailOnlyTheirCall) {
  auto ping = client_->Start<shared::GetHistoryReply>("ChatServer.Ping", shared::GetHistoryArgs{},
                                                      kPatience);
  auto odd = StartGetHistory(*client_, kPatience);
  auto fine = StartGetHistory(*client_, kPatience);
  // Seq 0: an error response with its EmptyBody (described as 65 here);
  // Seq 1: a body of the built-in string type where a record is due;
  // Seq 2: a good reply.
  Send(kResponseDescription +
       Header("ChatServer.Ping", 0, "rpc: can't find method ChatServer.Ping") +
       Wire("0A FF 81 03 01 02 FF 82 00 00 00") + Wire("03 FF 82 00") +
       Header("ChatServer.GetHistory", 1) + Wire(R"(05 0C 00 02 "no")") +
       Header("ChatServer.GetHistory", 2) + Wire("03 FF 82 00"));
  Result<shared::GetHistoryReply> r0 = ping.Wait();
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.failure(), Failure::kServer);
  EXPECT_EQ(r0.error().text(), "rpc: can't find method ChatServer.Ping");
  Result<shared::GetHistoryReply> r1 = odd.Wait();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.failure(), Failure::kReply);
  EXPECT_EQ(r1.error().text(),
            "codec: type mismatch in decoder: want struct type shared.GetHistoryReply; got "
            "non-struct");
  Result<shared::GetHistoryReply> r2 = fine.Wait();
  EXPECT_TRUE(r2) << r2.error().text();
  EXPECT_FALSE(client_->connection_error());
}

TEST_F(PeerExchangeTest, AResponseCutOffByTheEndOfTheConnectionFailsEveryCall) {
  auto first = StartGetHistory(*client_, kPatience);
  auto second = StartGetHistory(*client_, kPatience);
  const std::string header = kResponseDescription + Header("ChatServer.GetHistory", 0);
  Send(header.substr(0, header.size() - 3));
  ::shutdown(server_, SHUT_WR);
  for (auto* call : {&first, &second}) {
    Result<shared::GetHistoryReply> r = call->Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure(), Failure::kConnection);
    EXPECT_EQ(r.error().text(), "connection closed by the server in the middle of a response");
  }
}

TEST_F(PeerExchangeTest, AServerThatClosesBetweenResponsesEndsTheConnection) {
  auto call = StartGetHistory(*client_, kPatience);
  ::shutdown(server_, SHUT_WR);
  Result<shared::GetHistoryReply> r = call.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure(), Failure::kConnection);
  EXPECT_EQ(r.error().text(), "connection closed by the server");
  EXPECT_EQ(client_->connection_error().text(), "connection closed by the server");
}

// A header whose message ends where a number is due fails with "EOF" like a
// closed connection, but the server has not closed it: the bytes are bad.
TEST_F(PeerExchangeTest, AHeaderCutShortInsideItsMessageIsABadResponse) {
  auto call = StartGetHistory(*client_, kPatience);
  Send(kResponseDescription + Wire("03 FF 80 01"));
  Result<shared::GetHistoryReply> r = call.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure(), Failure::kConnection);
  EXPECT_EQ(r.error().text(), "bad response from the server: EOF");
}

}  // namespace
}  // namespace velmorin::client
