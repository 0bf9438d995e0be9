// `velmorin chat` on a terminal: a chat window drawn with ncurses. Messages
// scroll in the upper part; below them a status line says whom the window
// talks to, or that the server is gone and when the next attempt to connect
// comes; the bottom line is the user's own, which stays whole whatever
// arrives, with the usual editing keys (LineEditor):
//
//   Left, Right, Ctrl-B, Ctrl-F   a character back, forward
//   Home, End, Ctrl-A, Ctrl-E     the start, the end of the line
//   Backspace, Delete             the character before, under the cursor
//   Ctrl-U, Ctrl-K, Ctrl-W        cut to the start, to the end, the word before
//   Up, Down, Ctrl-P, Ctrl-N      the lines entered before
//   Enter                         send the line
//   Ctrl-L                        draw the window again
//   Ctrl-D                        leave (on an empty line; else delete under the cursor)
//   Ctrl-C                        leave
//
// The window opens on the newest messages, a screenful and more. The
// connection is a ChatLink: the window reports on its events (connection
// lost, connected again with the messages missed meanwhile, or a restarted
// server with a history of its own, marked as such) and never stops for the
// network. Leaving (Ctrl-D, Ctrl-C, or SIGINT, SIGTERM, SIGHUP) gives the
// terminal back as it was; lines entered that never went out are then
// printed on standard error, so that nothing typed is lost unseen.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/call_client.h"
#include "client/chat_link.h"

namespace velmorin::client {

struct ChatWindowSettings {
  ChatLinkSettings link;
  std::string server;  // as the user gave it, for the status line
  bool color = true;   // names in colour where the terminal has colours
};

// Runs the window on the terminal of standard input and output until the
// user leaves, and returns the exit status (0). Returns nothing, before
// drawing anything and leaving `client` to the caller, when the terminal
// cannot be driven (its type is unknown); `why` then says so.
std::optional<int> RunChatWindow(const ChatWindowSettings& settings,
                                 std::unique_ptr<CallClient>& client, std::string& why);

}  // namespace velmorin::client
