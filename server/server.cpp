#include "server/server.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "callserver/console.h"

namespace velmorin::server {

namespace {

constexpr std::string_view kReceivedPrefix = "Received message from ";
constexpr std::string_view kReceivedSeparator = ": ";

// "Received message from <sender>: <content>\n", the texts byte for byte.
std::string ReceivedMessageLine(std::string_view sender, std::string_view content) {
  std::string line;
  line.reserve(kReceivedPrefix.size() + sender.size() + kReceivedSeparator.size() + content.size() +
               1);
  line.append(kReceivedPrefix).append(sender).append(kReceivedSeparator).append(content);
  line.push_back('\n');
  return line;
}

}  // namespace

Error ChatServer::SendMessage(const shared::SendMessageArgs& args,
                              shared::SendMessageReply& reply) {
  // The message's stored (encoded) form and the console line are built
  // before the lock is taken; under it only the append (which leaves the
  // history unchanged if it fails), the O(1) snapshot and the write remain.
  const std::vector<std::uint8_t> element =
      shared::MessageList::Encode(shared::Message{args.Sender, args.Content});
  const std::string line = ReceivedMessageLine(args.Sender, args.Content);

  std::unique_lock<WriterPreferringLock> writing(mu);
  messages.AppendEncoded(element);
  reply.History = messages;
  reply.Success = true;
  callserver::WriteStdoutLine(line);
  return {};
}

Error ChatServer::GetHistory(const shared::GetHistoryArgs&, shared::GetHistoryReply& reply) {
  std::shared_lock<WriterPreferringLock> reading(mu);
  reply.History = messages;
  return {};
}

bool ChatServer::TryGetHistory(const shared::GetHistoryArgs&, shared::GetHistoryReply& reply,
                               Error& result) {
  std::shared_lock<WriterPreferringLock> reading(mu, std::try_to_lock);
  if (!reading.owns_lock()) return false;
  reply.History = messages;
  result = {};
  return true;
}

}  // namespace velmorin::server
