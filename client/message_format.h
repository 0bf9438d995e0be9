// How chat messages are shown: one line per message, "NAME: TEXT", with the
// name highlighted on a terminal and every text made safe to print
// (terminal_text.h); or, for programs, a JSON array of records with the wire
// field names, oldest first:
//
//   [
//     {"Sender": "ann", "Content": "hi"},
//     {"Sender": "bob", "Content": "hello"}
//   ]
#pragma once

#include <cstddef>
#include <string>

#include "shared/message.h"
#include "shared/message_list.h"

namespace velmorin::client {

// "NAME: TEXT\n".
std::string MessageLine(const shared::Message& message, bool color);

// The messages of `history` from index `first` on, as a JSON array, ending in
// a line feed.
std::string HistoryJson(const shared::MessageList& history, std::size_t first);

}  // namespace velmorin::client
