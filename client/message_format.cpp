/*
 * Builds display text for one message, or a JSON array holding one record per line.
 */
#include "client/message_format.h"

#include "client/terminal_text.h"

namespace velmorin::client {

std::string MessageLine(const shared::Message& message, bool color) {
  return Highlight(message.Sender, color) + ": " + Printable(message.Content) + "\n";
}

std::string HistoryJson(const shared::MessageList& history, std::size_t first) {
  // Also taken when first equals the size, as with --last 0.
  if (first >= history.size()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = first; i < history.size(); ++i) {
    out += "  {\"Sender\": " + JsonString(history[i].Sender) +
           ", \"Content\": " + JsonString(history[i].Content) + "}";
    // JSON allows no comma after the last record.
    out += i + 1 < history.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

}  // namespace velmorin::client
