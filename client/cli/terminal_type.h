// Whether the terminal description of a type can be found, asked before the
// chat window opens: ncurses itself, given a type it does not know, fails to
// open the window and keeps some memory for good. Asking leaves nothing
// behind. Not thread-safe (ncurses keeps the description it reads in a
// process-wide variable while it looks).
#pragma once

namespace velmorin::client {

bool TerminalTypeKnown(const char* type);

}  // namespace velmorin::client
