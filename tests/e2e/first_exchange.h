// The first exchange of a fresh client process with a fresh server, byte
// for byte, one direction per text: a GetHistory with Seq 0, then a
// SendMessage with Seq 1 from "ann" saying "hi". The client numbers its types
// Request 64, GetHistoryArgs 65, SendMessageArgs 66; the server Response 64,
// GetHistoryReply 65, Message 66, "[]shared.Message" 67, SendMessageReply 68.
// Shared by the end-to-end tests (the real server) and the client tests (the
// real client).
#pragma once

#include <string>

#include "tests/e2e/wire_notation.h"

namespace velmorin::e2e {

// The client's description of its header record as type 64.
inline const std::string kRequestDescription =
    Wire(R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00
            01 03 "Seq" 01 06 00 00 00)");
// The server's description of Response as type 64.
inline const std::string kResponseDescription =
    Wire(R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00
            01 03 "Seq" 01 06 00 01 05 "Error" 01 0C 00 00 00)");
// The server's descriptions of "[]shared.Message" (67) and Message (66).
inline const std::string kMessageListDescription =
    Wire(R"(1F FF 85 02 01 01 10 "[]shared.Message" 01 FF 86 00 01 FF 84 00 00)");
inline const std::string kMessageDescription =
    Wire(R"(2C FF 83 03 01 01 07 "Message" 01 FF 84 00 01 02 01 06 "Sender" 01 0C 00
            01 07 "Content" 01 0C 00 00 00)");

inline const std::string kFirstRequest =
    kRequestDescription + Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)") +
    Wire(R"(1A FF 81 03 01 01 0E "GetHistoryArgs" 01 FF 82 00 00 00)") + Wire("03 FF 82 00");
inline const std::string kFirstResponse =
    kResponseDescription + Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)") +
    Wire(R"(2A FF 81 03 01 01 0F "GetHistoryReply" 01 FF 82 00 01 01 01 07 "History"
            01 FF 86 00 00 00)") +
    kMessageListDescription + kMessageDescription + Wire("03 FF 82 00");
inline const std::string kSecondRequest =
    Wire(R"(1D FF 80 01 16 "ChatServer.SendMessage" 01 01 00)") +
    Wire(R"(34 FF 83 03 01 01 0F "SendMessageArgs" 01 FF 84 00 01 02 01 06 "Sender" 01 0C 00
            01 07 "Content" 01 0C 00 00 00)") +
    Wire(R"(0C FF 84 01 03 "ann" 01 02 "hi" 00)");
inline const std::string kSecondResponse =
    Wire(R"(1D FF 80 01 16 "ChatServer.SendMessage" 01 01 00)") +
    Wire(R"(37 FF 87 03 01 01 10 "SendMessageReply" 01 FF 88 00 01 02 01 07 "Success"
            01 02 00 01 07 "History" 01 FF 86 00 00 00)") +
    Wire(R"(11 FF 88 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)");

}  // namespace velmorin::e2e
