// The chat records shared by the server and its clients: one chat message and
// the argument and reply record of each remote method. Their names, field
// names, field order and field types are part of the wire format.
#pragma once

#include <string>

#include "codec/type_info.h"
#include "shared/message.h"
#include "shared/message_list.h"

namespace velmorin::shared {

// Argument of ChatServer.SendMessage.
struct SendMessageArgs {
  std::string Sender;
  std::string Content;
  friend bool operator==(const SendMessageArgs&, const SendMessageArgs&) = default;
};

// Reply of ChatServer.SendMessage: Success is always true; History is the
// whole history right after the call's message was appended.
struct SendMessageReply {
  bool Success = false;
  MessageList History;
};

// Argument of ChatServer.GetHistory; it has no fields.
struct GetHistoryArgs {};

// Reply of ChatServer.GetHistory: the whole history at the moment of the call.
struct GetHistoryReply {
  MessageList History;
};

constexpr auto DescribeRecord(codec::Tag<SendMessageArgs>) {
  return codec::Record<SendMessageArgs>("shared", "SendMessageArgs",
                                        codec::Field<&SendMessageArgs::Sender>("Sender"),
                                        codec::Field<&SendMessageArgs::Content>("Content"));
}
constexpr auto DescribeRecord(codec::Tag<SendMessageReply>) {
  return codec::Record<SendMessageReply>("shared", "SendMessageReply",
                                         codec::Field<&SendMessageReply::Success>("Success"),
                                         codec::Field<&SendMessageReply::History>("History"));
}
constexpr auto DescribeRecord(codec::Tag<GetHistoryArgs>) {
  return codec::Record<GetHistoryArgs>("shared", "GetHistoryArgs");
}
constexpr auto DescribeRecord(codec::Tag<GetHistoryReply>) {
  return codec::Record<GetHistoryReply>("shared", "GetHistoryReply",
                                        codec::Field<&GetHistoryReply::History>("History"));
}

}  // namespace velmorin::shared
