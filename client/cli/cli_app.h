// The `velmorin` command line: send, history, chat and dump, with --help on
// every command, and --version. Errors are one line on standard error,
// "velmorin: ...".
//
// Exit status:
//   0  success
//   1  the server could not be reached, the connection failed, or no answer
//      came in time; dump: the input cannot be opened or read (with the
//      system's reason)
//   2  the command line is wrong: a missing or unknown command, a missing
//      or malformed option
//   3  the server answered with an error, or with a reply that cannot be read
//   4  dump: the input is not a valid value stream
#pragma once

namespace velmorin::client {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUnreachable = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServerError = 3;
inline constexpr int kExitBadStream = 4;

int RunCli(int argc, char** argv);

}  // namespace velmorin::client
