#include "client/cli/terminal_type.h"

#include <unistd.h>

// term.h names every terminal capability as a macro (columns, lines ...), so
// it is included here alone.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace velmorin::client {

bool TerminalTypeKnown(const char* type) {
  int status = 0;
  if (::setupterm(type, STDOUT_FILENO, &status) != OK) return false;
  ::del_curterm(::cur_term);
  return true;
}

}  // namespace velmorin::client
