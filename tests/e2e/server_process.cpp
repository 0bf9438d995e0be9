#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

extern char** environ;

namespace velmorin::e2e {

namespace {

constexpr const char* kBanner = "Velmorin server started on port 8080\nWaiting for clients...\n";

}  // namespace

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

ServerProcess::ServerProcess(StdoutMode mode, int max_open_files) : mode_(mode) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    start_error_ = "pipe: " + std::system_category().message(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (mode == StdoutMode::kClosed) {
    // Standard input goes too, so that the lowest free numbers are 0 and 1.
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::string limit = "--nofile=" + std::to_string(max_open_files) + ":" +
                      std::to_string(max_open_files);
  char* plain[] = {const_cast<char*>(VELMORIN_SERVER_BINARY), nullptr};
  char* limited[] = {const_cast<char*>("prlimit"), limit.data(),
                     const_cast<char*>(VELMORIN_SERVER_BINARY), nullptr};
  char** argv = max_open_files > 0 ? limited : plain;
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    start_error_ = "posix_spawn: " + std::system_category().message(rc);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  if (mode == StdoutMode::kCaptured) {
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, &stdout_); });
  } else if (mode == StdoutMode::kStalled) {
    stalled_stdout_ = out[0];
  } else {
    ::close(out[0]);  // for kNoReader: every later write to stdout fails
  }
  readers_.emplace_back([this, fd = err[0]] { Drain(fd, &stderr_); });
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    bool exited;
    {
      std::lock_guard<std::mutex> hold(mu_);
      exited = exited_;
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  for (auto& t : readers_) t.join();
  if (stalled_stdout_ >= 0) ::close(stalled_stdout_);
}

void ServerProcess::ResumeStdout() {
  if (stalled_stdout_ < 0) return;
  readers_.emplace_back([this, fd = stalled_stdout_] { Drain(fd, &stdout_); });
  stalled_stdout_ = -1;
}

void ServerProcess::Drain(int fd, std::string* into) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(mu_);
    into->append(chunk, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::AwaitReady() {
  if (!started()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  if (mode_ == StdoutMode::kCaptured) {
    // Until the banner is complete, or the output has gone another way.
    const std::string_view banner = kBanner;
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_until(hold, deadline, [&] {
      const std::size_t n = std::min(stdout_.size(), banner.size());
      return n == banner.size() || std::string_view(stdout_).substr(0, n) != banner.substr(0, n);
    });
    return stdout_.rfind(kBanner, 0) == 0;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortAccepts("127.0.0.1")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::AwaitLines(std::size_t count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kPatience, [&] {
    return static_cast<std::size_t>(std::count(stdout_.begin(), stdout_.end(), '\n')) >= count;
  });
}

std::string ServerProcess::Stdout() {
  std::lock_guard<std::mutex> hold(mu_);
  return stdout_;
}

std::string ServerProcess::Stderr() {
  std::lock_guard<std::mutex> hold(mu_);
  return stderr_;
}

std::vector<std::string> ServerProcess::StdoutLines() {
  const std::string all = Stdout();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  return lines;
}

bool ServerProcess::Stop() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  while (std::chrono::steady_clock::now() < deadline) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which is in parentheses.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;  // thread gone
      const char state = line[close + 2];
      if (state != 'T' && state != 't') {
        all_stopped = false;
        break;
      }
    }
    if (ec) return false;
    if (all_stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool ServerProcess::Continue() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

std::optional<int> ServerProcess::AwaitExit() {
  if (!started()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    exited_ = true;
    status_ = status;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace velmorin::e2e
