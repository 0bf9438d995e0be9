// The real server binary, started for one test in the test's network.
//
// Its standard output and standard error go to pipes that a thread of this
// object drains at once (so the server never stalls on them), unless the test
// asks for a standard output that is closed or whose reader is gone. The
// process is killed when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace velmorin::e2e {

enum class StdoutMode {
  kCaptured,  // a pipe read by the test
  kClosed,    // descriptor 1 closed before the program starts
  kNoReader,  // a pipe whose read end is closed: writes fail
  kStalled,   // a pipe nobody reads until ResumeStdout(): writes block
};

// The CPUs the tests let the server use: all of their own, or only the first
// of them (the server started through taskset(1)). Chosen by the tests'
// environment: VELMORIN_TEST_SERVER_CPUS=one.
enum class ServerCpus { kAll, kOne };
ServerCpus ServerCpuSet();

// The lowest-numbered CPU the calling thread may run on.
int FirstUsableCpu();

// The names of the threads of process `pid` (as /proc shows them), one entry
// per thread.
std::vector<std::string> ThreadNames(pid_t pid);

class ServerProcess {
 public:
  static constexpr auto kPatience = std::chrono::seconds(60);

  // `max_open_files`, when not 0, is the process's limit on open descriptors
  // (soft and hard), set by starting the server through prlimit(1). `cpus`
  // says which CPUs it may use (ServerCpuSet() when not given).
  explicit ServerProcess(StdoutMode mode = StdoutMode::kCaptured, int max_open_files = 0,
                         std::optional<ServerCpus> cpus = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& start_error() const { return start_error_; }

  // Waits until the server serves: it has accepted a connection on port 8080
  // (for a captured standard output, after both banner lines have been
  // printed).
  bool AwaitReady();

  // Stops the server with SIGSTOP and waits until every one of its threads
  // has really stopped (a signal takes effect some time after kill()
  // returns, so a thread may still answer a request in between). Continue()
  // lets it run again.
  bool Stop();
  bool Continue();

  // Waits until the server is blocked writing to a stalled standard output:
  // the pipe is full and holds more than the banner, so a console line has
  // begun and cannot end before ResumeStdout(). False after kPatience.
  bool AwaitStdoutBlocked();
  // Starts reading a stalled standard output.
  void ResumeStdout();

  // Waits until standard output holds at least `count` complete lines.
  bool AwaitLines(std::size_t count);
  // Standard output and standard error so far.
  std::string Stdout();
  std::string Stderr();
  std::vector<std::string> StdoutLines();  // complete lines, without "\n"

  // Waits for the process to end and for its output to be read to the end;
  // its exit status, or nothing if it was killed by a signal or did not end
  // in time.
  std::optional<int> AwaitExit();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string start_error_;
  StdoutMode mode_;
  int stalled_stdout_ = -1;  // read end of a stalled standard output
  // A write end of it, held only to ask whether the pipe is full; closed
  // when the output is resumed, so that its reader sees the end.
  int stalled_stdout_writer_ = -1;
  ChildOutput output_;  // joined after the process has been killed
};

// How the tests start the server: as it is (it then picks its own back end),
// or through the launcher that refuses io_uring, so that it serves on epoll.
// Chosen by the tests' environment: VELMORIN_TEST_SERVER_BACKEND=epoll.
enum class Backend { kDefault, kEpoll };
Backend ServerBackend();

// Whether process `pid` holds an io_uring instance.
bool ServesWithIoUring(pid_t pid);

// Whether something accepts TCP connections on [::1]:8080 or 127.0.0.1:8080.
bool PortAccepts(const char* host);

}  // namespace velmorin::e2e
