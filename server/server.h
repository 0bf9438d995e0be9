// The chat history service: the one history shared by every client, and its
// two remote methods, ChatServer.SendMessage and ChatServer.GetHistory.
//
// The history only grows: SendMessage appends one message, nothing is ever
// removed or changed, and it lives in memory for the life of the process.
// Every reply carries the whole history as a snapshot that later appends do
// not change (copies of the history share its append-only storage, so taking
// one costs O(1) whatever the history's length).
//
// Thread safety: both methods may be called from any number of threads at
// once. `mu` is writer-preferring: GetHistory reads under it, SendMessage
// appends, copies and prints its console line holding it for writing, so
// received-message lines appear in history order and never interleave, and a
// stall of standard output holds up every other call until the write ends.
// Neither method ever returns an error; an exception (memory exhausted) leaves
// the history as it was and releases the lock.
#pragma once

#include "callserver/service_declaration.h"
#include "codec/error.h"
#include "server/writer_preferring_lock.h"
#include "shared/chat_records.h"
#include "shared/message_list.h"

namespace velmorin::server {

class ChatServer {
 public:
  ChatServer() = default;
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Appends the message, fills reply with Success and the whole history
  // (ending with this message) and prints "Received message from <Sender>:
  // <Content>" and a line feed to standard output, byte for byte.
  Error SendMessage(const shared::SendMessageArgs& args, shared::SendMessageReply& reply);

  // Fills reply with the whole history; ignores args and prints nothing.
  Error GetHistory(const shared::GetHistoryArgs& args, shared::GetHistoryReply& reply);
  // GetHistory when the history's lock can be had for reading at once (no
  // writer holds it or waits for it): true, with `result` set. False, with
  // nothing done, when it would have to wait.
  bool TryGetHistory(const shared::GetHistoryArgs& args, shared::GetHistoryReply& reply,
                     Error& result);

 private:
  shared::MessageList messages;  // the history, oldest first; guarded by mu
  WriterPreferringLock mu;
};

constexpr auto DescribeService(callserver::ServiceTag<ChatServer>) {
  return callserver::Service<ChatServer>(
      "ChatServer", callserver::Method<&ChatServer::SendMessage>("SendMessage"),
      callserver::Method<&ChatServer::GetHistory, &ChatServer::TryGetHistory>("GetHistory"));
}

}  // namespace velmorin::server
