// What a fresh server writes, byte for byte, for the first exchanges of a
// connection.
#include <gtest/gtest.h>

#include <string>

#include "shared/chat_records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/wire_notation.h"

namespace velmorin::e2e {
namespace {

// The client's description of its header record as type 64.
const std::string kRequestDescription = Wire(
    R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00
       01 03 "Seq" 01 06 00 00 00)");
// The server's description of Response as type 64.
const std::string kResponseDescription = Wire(
    R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00
       01 03 "Seq" 01 06 00 01 05 "Error" 01 0C 00 00 00)");
const std::string kMessageListDescription =
    Wire(R"(1F FF 85 02 01 01 10 "[]shared.Message" 01 FF 86 00 01 FF 84 00 00)");
const std::string kMessageDescription = Wire(
    R"(2C FF 83 03 01 01 07 "Message" 01 FF 84 00 01 02 01 06 "Sender" 01 0C 00
       01 07 "Content" 01 0C 00 00 00)");

using WireExchangeTest = E2eTest;

TEST_F(WireExchangeTest, GetHistoryThenSendMessage) {
  auto server = StartServer();
  auto client = Connect();

  const std::string request1 =
      kRequestDescription + Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)") +
      Wire(R"(1A FF 81 03 01 01 0E "GetHistoryArgs" 01 FF 82 00 00 00)") + Wire("03 FF 82 00");
  ASSERT_EQ(request1.size(), 105u);
  const std::string response1 =
      kResponseDescription + Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)") +
      Wire(R"(2A FF 81 03 01 01 0F "GetHistoryReply" 01 FF 82 00 01 01 01 07 "History"
              01 FF 86 00 00 00)") +
      kMessageListDescription + kMessageDescription + Wire("03 FF 82 00");
  ASSERT_EQ(response1.size(), 209u);

  ASSERT_TRUE(client->SendBytes(request1));
  EXPECT_EQ(Hex(client->ReceiveBytes(response1.size())), Hex(response1));

  const std::string request2 =
      Wire(R"(1D FF 80 01 16 "ChatServer.SendMessage" 01 01 00)") +
      Wire(R"(34 FF 83 03 01 01 0F "SendMessageArgs" 01 FF 84 00 01 02 01 06 "Sender" 01 0C 00
              01 07 "Content" 01 0C 00 00 00)") +
      Wire(R"(0C FF 84 01 03 "ann" 01 02 "hi" 00)");
  const std::string response2 =
      Wire(R"(1D FF 80 01 16 "ChatServer.SendMessage" 01 01 00)") +
      Wire(R"(37 FF 87 03 01 01 10 "SendMessageReply" 01 FF 88 00 01 02 01 07 "Success"
              01 02 00 01 07 "History" 01 FF 86 00 00 00)") +
      Wire(R"(11 FF 88 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)");
  ASSERT_TRUE(client->SendBytes(request2));
  EXPECT_EQ(Hex(client->ReceiveBytes(response2.size())), Hex(response2));

  ASSERT_TRUE(server->AwaitLines(3));
  EXPECT_EQ(server->Stdout(),
            "Velmorin server started on port 8080\nWaiting for clients...\n"
            "Received message from ann: hi\n");
}

TEST_F(WireExchangeTest, FirstResponseOfAProcessWhoseFirstCallIsSendMessage) {
  auto server = StartServer();
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest("ChatServer.SendMessage", 0,
                                  shared::SendMessageArgs{"ann", "hi"}));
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
  const std::string header = Wire(
      R"(3C FF 80 01 0F "ChatServer.Ping" 02 26 "rpc: can't find method ChatServer.Ping" 00)");
  const std::string empty_body_description = Wire("0A FF 81 03 01 02 FF 82 00 00 00");
  const std::string empty_body = Wire("03 FF 82 00");
  const std::string first = kResponseDescription + header + empty_body_description + empty_body;
  EXPECT_EQ(Hex(client->ReceiveBytes(first.size())), Hex(first));

  ASSERT_TRUE(client->SendRequest("ChatServer.Ping", 0, shared::GetHistoryArgs{}));
  const std::string second = header + empty_body;
  EXPECT_EQ(Hex(client->ReceiveBytes(second.size())), Hex(second));
}

TEST_F(WireExchangeTest, ASecondConnectionIsDescribedAgainWithTheSameIdentifiers) {
  auto server = StartServer();
  const std::string response =
      kResponseDescription + Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)") +
      Wire(R"(2A FF 81 03 01 01 0F "GetHistoryReply" 01 FF 82 00 01 01 01 07 "History"
              01 FF 86 00 00 00)") +
      kMessageListDescription + kMessageDescription + Wire("03 FF 82 00");
  for (int connection = 0; connection < 2; ++connection) {
    auto client = Connect();
    ASSERT_TRUE(client->SendRequest("ChatServer.GetHistory", 0, shared::GetHistoryArgs{}));
    EXPECT_EQ(Hex(client->ReceiveBytes(response.size())), Hex(response));
  }
}

}  // namespace
}  // namespace velmorin::e2e
