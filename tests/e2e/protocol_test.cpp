// The call protocol against the real binary: errors that keep the connection,
// input that ends it, and calls in flight side by side.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/chat_records.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::e2e {
namespace {

using protocol::Response;
using ProtocolTest = E2eTest;

TEST_F(ProtocolTest, DispatchErrorsAreAnsweredAndTheConnectionGoesOn) {
  // The expected texts follow from a case-sensitive lookup and a split at the last dot:
  // "ChatServer.GetHistory.x" asks for the service "ChatServer.GetHistory", which does not exist.
  // A name without a dot cannot be split and is ill-formed.
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"ChatServer.Ping", "rpc: can't find method ChatServer.Ping"},
      {"chatserver.GetHistory", "rpc: can't find service chatserver.GetHistory"},
      {"ChatServer.getHistory", "rpc: can't find method ChatServer.getHistory"},
      {"ChatServer", "rpc: service/method request ill-formed: ChatServer"},
      {"", "rpc: service/method request ill-formed: "},
      {"ChatServer.GetHistory.x", "rpc: can't find service ChatServer.GetHistory.x"},
  };
  auto server = StartServer();
  auto client = Connect();
  std::uint64_t seq = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused call still carries arguments. The server has to consume them, or it would take
    // their bytes for the next header.
    ASSERT_TRUE(client->SendRequest(c.name, seq, shared::SendMessageArgs{"x", "y"}));
    Response header;
    shared::GetHistoryReply unused;
    ASSERT_FALSE(client->ReadResponse(header, unused));
    EXPECT_EQ(header.ServiceMethod, c.name);
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, c.error);
    ++seq;
  }
  // Seq 7 comes after 100 to 105 on the same connection, so the numbers need not rise; the server
  // only hands them back.
  ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 7, shared::GetHistoryArgs{}));
  Response header;
  shared::GetHistoryReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_EQ(header.Error, "");
  // The dropped arguments were never executed.
  EXPECT_TRUE(reply.History.empty());
}

TEST_F(ProtocolTest, AnArgumentThatDoesNotFitIsAnsweredWithTheDecoderText) {
  auto server = StartServer();
  auto client = Connect();
  // A plain text is a well-formed value of the wrong type. It can be passed over whole, so the
  // stream stays in step and the next call works.
  ASSERT_TRUE(client->SendRequest("ChatServer.SendMessage", 3, std::string("text")));
  Response header;
  shared::SendMessageReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Error,
            "codec: type mismatch in decoder: want struct type shared.SendMessageArgs; "
            "got non-struct");
  ASSERT_TRUE(client->SendRequest("ChatServer.SendMessage", 4,
                                  shared::SendMessageArgs{"ann", "after"}));
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.Seq, 4u);
  EXPECT_TRUE(reply.Success);
}

TEST_F(ProtocolTest, BytesThatAreNoValueStreamEndTheConnectionWithoutAResponse) {
  auto server = StartServer();
  auto client = Connect();
  // The eight bytes are 0x80 and the seven letters of "garbage"; the escape ends before the "g"
  // because that is no hex digit.
  ASSERT_TRUE(client->SendBytes(std::string("\x80garbage", 8)));
  // An empty result means the connection closed without a single byte sent, not even an error
  // response.
  EXPECT_EQ(client->ReceiveUntilClosed(), "");
  // The server goes on serving others and printed nothing.
  auto other = Connect();
  ASSERT_TRUE(other->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
  Response header;
  shared::GetHistoryReply reply;
  ASSERT_FALSE(other->ReadResponse(header, reply));
  // The whole output is compared, so one extra line about the bad connection would fail the test.
  EXPECT_EQ(server->Stdout(), "Velmorin server started on port 8080\nWaiting for clients...\n");
  EXPECT_EQ(server->Stderr(), "");
}

TEST_F(ProtocolTest, HalfCloseAfterAHeaderGetsTheEndOfStreamErrorThenTheClose) {
  auto server = StartServer();
  auto client = Connect();
  ASSERT_FALSE(client->AddHeader("ChatServer.SendMessage", 9));
  ASSERT_TRUE(client->SendPending());
  // Only the sending direction is closed: the server meets the end of the stream where the
  // arguments should begin, yet can still send its answer.
  client->ShutdownWrite();
  Response header;
  shared::SendMessageReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  EXPECT_EQ(header.ServiceMethod, "ChatServer.SendMessage");
  EXPECT_EQ(header.Seq, 9u);
  EXPECT_EQ(header.Error, "EOF");
  EXPECT_TRUE(client->ServerClosed());
}

TEST_F(ProtocolTest, PipelinedRequestsAreAnsweredWithMatchingSeq) {
  auto server = StartServer();
  auto client = Connect();
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_FALSE(client->AddRequest("ChatServer.SendMessage", seq,
                                    shared::SendMessageArgs{"bob", "m" + std::to_string(seq)}));
  }
  // All three requests are sent before any answer is read. The answers may come in any order, so
  // each is checked against its own Seq and not against the loop counter.
  ASSERT_TRUE(client->SendPending());
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 3; ++i) {
    Response header;
    shared::SendMessageReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply));
    EXPECT_EQ(header.ServiceMethod, "ChatServer.SendMessage");
    EXPECT_EQ(header.Error, "");
    EXPECT_TRUE(reply.Success);
    ASSERT_FALSE(reply.History.empty());
    // Every reply ends with the message of its own request.
    EXPECT_EQ(reply.History[reply.History.size() - 1].Content, "m" + std::to_string(header.Seq));
    answered.insert(header.Seq);
  }
  // Three answers with a repeated Seq would leave a smaller set, so equality means each request
  // was answered exactly once.
  EXPECT_EQ(answered, (std::set<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace velmorin::e2e
