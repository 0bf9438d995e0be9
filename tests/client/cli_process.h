// The `velmorin` binary run as a child process for one test, with a standard
// input the test writes and standard output and error the test reads.
//
// The child is killed when the object is destroyed; waits give up after
// kPatience.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace velmorin::client_test {

class CliProcess {
 public:
  static constexpr auto kPatience = std::chrono::seconds(60);

  // Runs the client binary with `args` (without the program name).
  explicit CliProcess(const std::vector<std::string>& args);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }

  void Write(const std::string& bytes);  // to its standard input
  void CloseInput();

  // Waits until standard output contains `text`; false after kPatience or
  // once the process has ended without it.
  bool AwaitStdout(const std::string& text);
  std::string Stdout();
  std::string Stderr();

  // Waits for the process to end (closing its input first); its exit status,
  // or nothing when it was killed by a signal or did not end in time.
  std::optional<int> AwaitExit();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  std::string start_error_;
  e2e::ChildOutput output_;  // joined after the process has been killed
};

// Runs the client to its end with `input` on standard input.
struct CliRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
CliRun RunCli(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace velmorin::client_test
