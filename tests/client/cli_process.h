// The `velmorin` binary run as a child process for one test, with a standard
// input the test writes and standard output and error the test reads.
//
// Threads drain the output pipes at once, so the child never stalls on them.
// The child is killed when the object is destroyed; waits give up after
// kPatience, so a child that hangs fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  void Drain(int fd, std::string* into);

  pid_t pid_ = -1;
  int input_ = -1;
  std::string start_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  int drained_ = 0;
  bool exited_ = false;
  std::vector<std::thread> readers_;
};

// Runs the client to its end with `input` on standard input.
struct CliRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
CliRun RunCli(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace velmorin::client_test
