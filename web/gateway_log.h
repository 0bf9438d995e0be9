// The gateway's one way of saying something: a line on standard output (the
// banner) or standard error (everything that went wrong, and the chat
// server's coming and going), each "velmorin-web: " and the text, handed
// over in one write and at once, so that lines of different threads never
// interleave. A failed write is ignored.
//
// Thread safety: any thread.
#pragma once

#include <string_view>

namespace velmorin::web {

// Standard error.
void LogLine(std::string_view text);
// Standard output.
void AnnounceLine(std::string_view text);

}  // namespace velmorin::web
