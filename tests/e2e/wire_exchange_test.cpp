// What a fresh server writes, byte for byte, for the first exchanges of a
// connection.
#include <gtest/gtest.h>

#include <string>

#include "shared/chat_records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/first_exchange.h"
#include "tests/e2e/wire_notation.h"

namespace velmorin::e2e {
namespace {

using WireExchangeTest = E2eTest;

TEST_F(WireExchangeTest, GetHistoryThenSendMessage) {
  auto server = StartServer();
  auto client = Connect();

  // The sizes pin the shared constants first: ReceiveBytes below asks for exactly that many bytes,
  // so a wrong length would also shift the comparison after it.
  ASSERT_EQ(kFirstRequest.size(), 105u);
  ASSERT_EQ(kFirstResponse.size(), 209u);
  ASSERT_TRUE(client->SendBytes(kFirstRequest));
  EXPECT_EQ(Hex(client->ReceiveBytes(kFirstResponse.size())), Hex(kFirstResponse));

  // Sent on the same connection, so any surplus byte after the first response would show up at the
  // front of this one.
  ASSERT_TRUE(client->SendBytes(kSecondRequest));
  EXPECT_EQ(Hex(client->ReceiveBytes(kSecondResponse.size())), Hex(kSecondResponse));

  // The response and the console line travel separately, so wait for two banner lines plus one
  // message line before comparing.
  ASSERT_TRUE(server->AwaitLines(3));
  EXPECT_EQ(server->Stdout(),
            "Velmorin server started on port 8080\nWaiting for clients...\n"
            "Received message from ann: hi\n");
}

TEST_F(WireExchangeTest, FirstResponseOfAProcessWhoseFirstCallIsSendMessage) {
  auto server = StartServer();
  auto client = Connect();
  ASSERT_TRUE(
      client->SendRequest("ChatServer.SendMessage", 0, shared::SendMessageArgs{"ann", "hi"}));
  // Each message starts with its length: 1B is 27 bytes, made of 2 for the type identifier, 1 + 1
  // + 22 for the method name and 1 for the end. Sequence number 0 is a zero value and is left out.
  const std::string response =
      kResponseDescription + Wire(R"(1B FF 80 01 16 "ChatServer.SendMessage" 00)") +
      Wire(R"(37 FF 81 03 01 01 10 "SendMessageReply" 01 FF 82 00 01 02 01 07 "Success"
              01 02 00 01 07 "History" 01 FF 86 00 00 00)") +
      kMessageListDescription + kMessageDescription +
      Wire(R"(11 FF 82 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)");
  ASSERT_EQ(response.size(), 237u);
  EXPECT_EQ(Hex(client->ReceiveBytes(response.size())), Hex(response));
}

TEST_F(WireExchangeTest, AnErrorFirstDescribesEmptyBodyOnceThenSendsOnlyItsValue) {
  auto server = StartServer();
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("ChatServer.Ping", 0, shared::GetHistoryArgs{}));
  // The step 02 after the method name skips the zero sequence number and lands on the error text,
  // 26 hex or 38 bytes long.
  const std::string header =
      Wire(R"(3C FF 80 01 0F "ChatServer.Ping" 02 26 "rpc: can't find method ChatServer.Ping" 00)");
  // FF 81 is -65, which defines type 65; FF 82 in the value below is +65, which uses it.
  const std::string empty_body_description = Wire("0A FF 81 03 01 02 FF 82 00 00 00");
  const std::string empty_body = Wire("03 FF 82 00");
  const std::string first = kResponseDescription + header + empty_body_description + empty_body;
  EXPECT_EQ(Hex(client->ReceiveBytes(first.size())), Hex(first));

  // Sequence number 0 again, so that the header bytes repeat exactly.
  ASSERT_TRUE(client->SendRequest("ChatServer.Ping", 0, shared::GetHistoryArgs{}));
  const std::string second = header + empty_body;
  EXPECT_EQ(Hex(client->ReceiveBytes(second.size())), Hex(second));
}

TEST_F(WireExchangeTest, ASecondConnectionIsDescribedAgainWithTheSameIdentifiers) {
  auto server = StartServer();
  // Each connection gets the first response of a fresh process.
  const std::string& response = kFirstResponse;
  // One server outlives both clients, and GetHistory stores nothing, so the second response can
  // match the first.
  for (int connection = 0; connection < 2; ++connection) {
    auto client = Connect();
    ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
    EXPECT_EQ(Hex(client->ReceiveBytes(response.size())), Hex(response));
  }
}

}  // namespace
}  // namespace velmorin::e2e
