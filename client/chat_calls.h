// The two calls of the chat service, typed: SendMessage posts a message and
// answers with the whole history (its last element is the message just
// posted); GetHistory answers with the whole history, oldest first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/call_client.h"
#include "client/history_tail.h"
#include "shared/chat_records.h"

namespace velmorin::client {

inline constexpr std::string_view kSendMessageMethod = "ChatServer.SendMessage";
inline constexpr std::string_view kGetHistoryMethod = "ChatServer.GetHistory";

inline PendingCall<shared::SendMessageReply> StartSendMessage(CallClient& client,
                                                              const shared::SendMessageArgs& args,
                                                              std::chrono::milliseconds timeout) {
  return client.Start<shared::SendMessageReply>(kSendMessageMethod, args, timeout);
}

inline PendingCall<shared::GetHistoryReply> StartGetHistory(CallClient& client,
                                                            std::chrono::milliseconds timeout) {
  return client.Start<shared::GetHistoryReply>(kGetHistoryMethod, shared::GetHistoryArgs{},
                                               timeout);
}

// GetHistory read from index `from` on (see HistoryTail): `held` are the
// caller's copies of the messages just before `from`.
inline PendingCall<HistoryTail> StartGetHistoryTail(CallClient& client, std::size_t from,
                                                    std::vector<shared::Message> held,
                                                    std::chrono::milliseconds timeout) {
  return client.Start<HistoryTail>(kGetHistoryMethod, shared::GetHistoryArgs{}, timeout,
                                   HistoryTail(from, std::move(held)));
}

// SendMessage whose reply's history is read from index `from` on.
inline PendingCall<HistoryTail> StartSendMessageTail(CallClient& client,
                                                     const shared::SendMessageArgs& args,
                                                     std::size_t from,
                                                     std::vector<shared::Message> held,
                                                     std::chrono::milliseconds timeout) {
  return client.Start<HistoryTail>(kSendMessageMethod, args, timeout,
                                   HistoryTail(from, std::move(held)));
}

inline Result<shared::SendMessageReply> SendMessage(CallClient& client, std::string sender,
                                                    std::string content,
                                                    std::chrono::milliseconds timeout) {
  return StartSendMessage(client, shared::SendMessageArgs{std::move(sender), std::move(content)},
                          timeout)
      .Wait();
}

inline Result<shared::GetHistoryReply> GetHistory(CallClient& client,
                                                  std::chrono::milliseconds timeout) {
  return StartGetHistory(client, timeout).Wait();
}

}  // namespace velmorin::client
