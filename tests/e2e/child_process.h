// What the tests that run a real binary share: starting it with its standard
// streams on pipes, reading its output as it comes, and waiting for its end.
//
// The output pipes are drained by threads of their own at once, so a child
// never stalls on a full pipe; waits give up after a patience, so a child
// that hangs fails its test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/deadline.h"

namespace velmorin::e2e {

// The output of a child, each stream filled by a reader thread.
class ChildOutput {
 public:
  enum Stream { kStdout = 0, kStderr = 1 };

  ChildOutput() = default;
  // Joins the readers: the child must have ended (or closed its ends) first.
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Starts a thread that reads `fd` into `stream` until its end, then
  // closes it.
  void Read(int fd, Stream stream);

  std::string Text(Stream stream);

  // Waits until `done` holds for standard output so far, or every pipe read
  // has ended, or `deadline`; what `done` says in the end.
  bool AwaitStdout(Deadline deadline, const std::function<bool(const std::string&)>& done);
  // Waits until every pipe read has ended.
  bool AwaitDrained(Deadline deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_[2];
  int reading_ = 0;  // pipes not yet at their end
  std::vector<std::thread> readers_;
};

// For Spawn: a standard stream the child shares with the test, or has not.
inline constexpr int kInherit = -1;
inline constexpr int kClosed = -2;

// Starts `argv` (its first word looked up on PATH) with standard input,
// output and error on the given descriptors (or kInherit, kClosed); no other
// descriptor is inherited. The child's pid, or nothing with `error` set.
std::optional<pid_t> Spawn(const std::vector<std::string>& argv, int input, int output, int errors,
                           std::string* error);

// Makes a pipe whose ends close on exec; false with `error` set.
bool MakePipe(int ends[2], std::string* error);

// Waits for `pid` to end: its wait status, or nothing after `deadline`.
std::optional<int> AwaitEnd(pid_t pid, Deadline deadline);

// Its exit status, or nothing when it was killed by a signal.
std::optional<int> ExitStatus(std::optional<int> wait_status);

// Kills `pid` and waits for its end.
void KillAndReap(pid_t pid);

}  // namespace velmorin::e2e
