// Console output of the server: whole lines to standard output or standard
// error, each handed over in one write.
//
// Contract:
// - A line is written with one write call; only when the system takes part of
//   it (or the call is interrupted, or the descriptor is non-blocking and full)
//   is the rest written by further calls, until all of it is out or a write
//   fails. A failure is ignored: the caller is never told and the process goes
//   on.
// - Lines are serialised process-wide (one lock for both streams, so they do
//   not interleave even when both go to the same terminal or file). Nothing is
//   buffered across lines: a line has left the process when the call returns.
// - The bytes are written exactly as given (no formatting, no conversion); the
//   caller passes the complete line including its final line feed.
// - A closed or broken standard output never ends the process: before its
//   first write this module makes the process ignore SIGPIPE, so a write to a
//   pipe without a reader fails with an error value that is then ignored.
//
// Thread safety: every function may be called from any thread at any time.
// A write that blocks (a stalled terminal or pipe) holds the console lock, and
// with it every other console line, until it completes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velmorin::callserver {

// Makes the process ignore SIGPIPE, so a write to a closed pipe or socket
// fails with EPIPE instead of ending the process. The entry calls it first
// thing; calling it again does no harm.
void IgnoreBrokenPipeSignal();

// Writes `line` (which ends in its line feed) to standard output.
void WriteStdoutLine(std::string_view line);

// Writes `line` (which ends in its line feed) to standard error.
void WriteStderrLine(std::string_view line);

// "YYYY/MM/DD HH:MM:SS " for `when` in local time (zero-padded, 24-hour
// clock, ending in one blank): the prefix of every standard-error line.
std::string LocalTimePrefix(std::time_t when);
std::string LocalTimePrefix();  // now

// Writes the local time prefix, `text` and a line feed to standard error as
// one line.
void WriteTimestampedStderrLine(std::string_view text);

}  // namespace velmorin::callserver
