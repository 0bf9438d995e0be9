/*
 * Starts the server binary as a child process and lets a test watch and steer it through its
 * pipes, signals, /proc and port 8080. The constructor builds the command line, spawns it and
 * hands the pipe ends to output_, whose reader threads collect the text that the waiting and
 * reading methods look at. Waits share one pattern: a deadline kPatience from the call, then false
 * or nothing. pid_ and reaped_ decide whether there is still a process to signal, wait for or
 * kill.
 */
#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "tests/e2e/socket_tables.h"

namespace velmorin::e2e {

namespace {

// AwaitReady() expects this text at the very start of standard output, and AwaitStdoutBlocked()
// uses its length, 60 bytes.
constexpr const char* kBanner = "Velmorin server started on port 8080\nWaiting for clients...\n";

}  // namespace

// An unset variable, or a value other than "epoll", gives kDefault.
Backend ServerBackend() {
  const char* wanted = std::getenv("VELMORIN_TEST_SERVER_BACKEND");
  return wanted != nullptr && std::string_view(wanted) == "epoll" ? Backend::kEpoll
                                                                  : Backend::kDefault;
}

ServerCpus ServerCpuSet() {
  const char* wanted = std::getenv("VELMORIN_TEST_SERVER_CPUS");
  return wanted != nullptr && std::string_view(wanted) == "one" ? ServerCpus::kOne
                                                                : ServerCpus::kAll;
}

// Falls back to CPU 0 when the affinity mask cannot be read.
int FirstUsableCpu() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) return cpu;
    }
  }
  return 0;
}

// A process whose task directory cannot be opened gives an empty list, and a thread that ends
// before its name is read is left out.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

bool ServesWithIoUring(pid_t pid) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Has its own error code, so a descriptor closed since the listing is passed over without
    // disturbing the loop's.
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string() == "anon_inode:[io_uring]") return true;
  }
  return false;
}

// A colon in `host` selects IPv6. The probe is a real connection, closed at once, so the server
// sees a client that comes and goes without sending anything.
bool PortAccepts(const char* host) {
  sockaddr_storage address{};
  socklen_t length;
  int family;
  if (std::strchr(host, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(8080);
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(8080);
    ::inet_pton(AF_INET, host, &a->sin_addr);
    length = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

ServerProcess::ServerProcess(StdoutMode mode, int max_open_files, std::optional<ServerCpus> cpus)
    : mode_(mode) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!MakePipe(out, &start_error_) || !MakePipe(err, &start_error_)) return;
  std::vector<std::string> argv{VELMORIN_SERVER_BINARY};
  // Each wrapper is put in front of those before it, so the last one added runs first. With epoll,
  // one CPU (say 0) and a limit of 64, the command is prlimit --nofile=64:64 taskset -c 0, then
  // the launcher, then the server.
  if (ServerBackend() == Backend::kEpoll) argv.insert(argv.begin(), VELMORIN_WITHOUT_IO_URING);
  if (cpus.value_or(ServerCpuSet()) == ServerCpus::kOne) {
    argv.insert(argv.begin(), {"taskset", "-c", std::to_string(FirstUsableCpu())});
  }
  if (max_open_files > 0) {
    const std::string limit = std::to_string(max_open_files);
    argv.insert(argv.begin(), {"prlimit", "--nofile=" + limit + ":" + limit});
  }
  // A closed standard output goes with standard input, so that the lowest
  // free numbers in the server are 0 and 1.
  const bool closed = mode == StdoutMode::kClosed;
  const std::optional<pid_t> pid =
      Spawn(argv, closed ? kClosed : kInherit, closed ? kClosed : out[1], err[1], &start_error_);
  if (pid && mode == StdoutMode::kStalled) {
    // Duplicated before out[1] is closed below, so this process keeps a write end to poll.
    // Close-on-exec keeps it out of programs started later.
    stalled_stdout_writer_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = *pid;
  if (mode == StdoutMode::kCaptured) {
    output_.Read(out[0], ChildOutput::kStdout);
  } else if (mode == StdoutMode::kStalled) {
    stalled_stdout_ = out[0];
  } else {
    ::close(out[0]);  // for kNoReader: every later write to stdout fails
  }
  output_.Read(err[0], ChildOutput::kStderr);
}

// Killing comes first because output_, destroyed after this body, joins its readers, and they
// finish only when the server's write ends are closed. A reaped pid is left alone, since the
// system may have given it to another process.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) KillAndReap(pid_);
  if (stalled_stdout_writer_ >= 0) ::close(stalled_stdout_writer_);
  if (stalled_stdout_ >= 0) ::close(stalled_stdout_);
}

bool ServerProcess::AwaitStdoutBlocked() {
  if (stalled_stdout_ < 0 || stalled_stdout_writer_ < 0) return false;
  const int banner = static_cast<int>(std::string_view(kBanner).size());
  return PollUntil(std::chrono::steady_clock::now() + kPatience, [&] {
    // A pipe takes more only while it is not full: it counts its pages, not
    // its bytes, so how many bytes make it full depends on how the writes
    // fell (the banner's own page is never filled up by a long line).
    pollfd pfd{stalled_stdout_writer_, POLLOUT, 0};
    const bool full = ::poll(&pfd, 1, 0) == 0;
    int held = 0;
    // The banner alone is 60 bytes, so at least 61 must be waiting in the pipe.
    return full && ::ioctl(stalled_stdout_, FIONREAD, &held) == 0 && held > banner;
  });
}

void ServerProcess::ResumeStdout() {
  if (stalled_stdout_ < 0) return;
  // While this process held a write end, the reader would never see the end of the pipe, even
  // after the server had exited.
  if (stalled_stdout_writer_ >= 0) ::close(stalled_stdout_writer_);
  stalled_stdout_writer_ = -1;
  output_.Read(stalled_stdout_, ChildOutput::kStdout);
  // The reader thread now owns the descriptor and closes it; -1 keeps the destructor from closing
  // it again and makes a second call do nothing.
  stalled_stdout_ = -1;
}

bool ServerProcess::AwaitReady() {
  if (!started()) return false;
  // One deadline covers the banner, the port and the accept queue together.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  if (mode_ == StdoutMode::kCaptured) {
    // Until the banner is complete, or the output has gone another way.
    const std::string_view banner = kBanner;
    output_.AwaitStdout(deadline, [&](const std::string& out) {
      const std::size_t n = std::min(out.size(), banner.size());
      // Compares only what has arrived: "Velm" matches so far and the wait goes on, while "Error"
      // differs from "Velmo" and ends it at once.
      return n == banner.size() || std::string_view(out).substr(0, n) != banner.substr(0, n);
    });
    // The wait also ends on a mismatch, a closed pipe or the deadline, so the banner is checked
    // again here.
    if (Stdout().rfind(kBanner, 0) != 0) return false;
  }
  // The port completes connections as soon as it listens, before the server
  // serves (and before it has everything open that it keeps open while it
  // serves): ready is when it has accepted one.
  return PollUntil(
             deadline, [] { return PortAccepts("127.0.0.1"); }, std::chrono::milliseconds(20)) &&
         AwaitAcceptQueueEmpty(8080, deadline);
}

bool ServerProcess::AwaitLines(std::size_t count) {
  return output_.AwaitStdout(
      std::chrono::steady_clock::now() + kPatience, [count](const std::string& out) {
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
      });
}

std::string ServerProcess::Stdout() { return output_.Text(ChildOutput::kStdout); }

std::string ServerProcess::Stderr() { return output_.Text(ChildOutput::kStderr); }

std::vector<std::string> ServerProcess::StdoutLines() {
  const std::string all = Stdout();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline is not returned: "a\nb" gives only "a".
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  return lines;
}

bool ServerProcess::Stop() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  bool all_stopped = false;
  std::error_code ec;
  PollUntil(std::chrono::steady_clock::now() + kPatience, [&] {
    all_stopped = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which is in parentheses.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;  // thread gone
      // In "12 (srv) T 1" the parenthesis is at index 7 and the state at 9. The search runs from
      // the right because a name may itself contain ")".
      const char state = line[close + 2];
      if (state != 'T' && state != 't') {
        all_stopped = false;
        break;
      }
    }
    // A task directory that cannot be listed ends the wait early, and the result is then false.
    return all_stopped || ec;
  });
  return all_stopped && !ec;
}

bool ServerProcess::Continue() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

std::optional<int> ServerProcess::AwaitExit() {
  if (!started() || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::optional<int> status = AwaitEnd(pid_, deadline);
  // After a timeout this stays false, so the destructor still kills the process. Once true,
  // further calls return nothing.
  reaped_ = status.has_value();
  // The output is complete once every pipe read has reached its end, which
  // may come a little after the process's.
  if (reaped_) output_.AwaitDrained(deadline);
  return ExitStatus(status);
}

}  // namespace velmorin::e2e
