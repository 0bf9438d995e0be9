#include "client/chat_session.h"

#include <algorithm>

#include "client/chat_calls.h"
#include "client/line_input.h"
#include "client/message_format.h"

namespace velmorin::client {

namespace {

// Prints the messages of `history` from `seen` on, except the one at
// `own` (a message this session sent); returns the new count seen.
std::size_t PrintNew(const shared::MessageList& history, std::size_t seen, std::size_t own,
                     bool color, std::ostream& out) {
  for (std::size_t i = seen; i < history.size(); ++i) {
    if (i != own) out << MessageLine(history[i], color);
  }
  out.flush();
  return std::max(seen, history.size());
}

// The same for a reply read from `seen` on: only the new messages were built.
std::size_t PrintNew(const HistoryTail& tail, std::size_t own, bool color, std::ostream& out) {
  if (!tail.continues()) return tail.from();  // shorter than what was seen
  for (std::size_t i = 0; i < tail.messages().size(); ++i) {
    if (tail.from() + i != own) out << MessageLine(tail.messages()[i], color);
  }
  out.flush();
  return tail.length();
}

}  // namespace

Result<std::size_t> RunChat(CallClient& client, const ChatSettings& settings, int input_fd,
                            std::ostream& out) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Result<shared::GetHistoryReply> first = GetHistory(client, settings.timeout);
  if (!first) return {first.failure(), first.error()};
  const shared::MessageList& start = first->History;
  std::size_t seen = start.size() - std::min(start.size(), settings.backlog);
  seen = PrintNew(start, seen, kNone, settings.color, out);

  LineInput input(input_fd);
  std::size_t sent = 0;
  auto next_poll = Clock::now() + settings.poll_interval;
  for (;;) {
    std::string line;
    switch (input.Wait(next_poll, line)) {
      case LineInput::Got::kEnd:
        return sent;
      case LineInput::Got::kLine: {
        if (line.empty()) break;
        Result<HistoryTail> reply = StartSendMessageTail(client, {settings.name, std::move(line)},
                                                         seen, {}, settings.timeout)
                                        .Wait();
        if (!reply) return {reply.failure(), reply.error()};
        ++sent;
        // The reply holds the whole history; its last message is ours.
        seen = PrintNew(reply.value(), reply->length() == 0 ? kNone : reply->length() - 1,
                        settings.color, out);
        break;
      }
      case LineInput::Got::kTimeout: {
        Result<HistoryTail> reply = StartGetHistoryTail(client, seen, {}, settings.timeout).Wait();
        if (!reply) return {reply.failure(), reply.error()};
        seen = PrintNew(reply.value(), kNone, settings.color, out);
        next_poll = Clock::now() + settings.poll_interval;
        break;
      }
    }
  }
}

}  // namespace velmorin::client
