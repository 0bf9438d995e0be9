#include "tests/client/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace velmorin::client_test {

CliProcess::CliProcess(const std::vector<std::string>& args) {
  // Writing to a child that has already ended must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    start_error_ = "pipe: " + std::system_category().message(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> storage{VELMORIN_CLIENT_BINARY};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    start_error_ = "posix_spawn: " + std::system_category().message(rc);
  }
  readers_.emplace_back([this, fd = out[0]] { Drain(fd, &stdout_); });
  readers_.emplace_back([this, fd = err[0]] { Drain(fd, &stderr_); });
}

CliProcess::~CliProcess() {
  CloseInput();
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
}

void CliProcess::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (input_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void CliProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void CliProcess::Drain(int fd, std::string* into) {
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
  std::lock_guard<std::mutex> hold(mu_);
  ++drained_;
  cv_.notify_all();
}

bool CliProcess::AwaitStdout(const std::string& text) {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait_for(hold, kPatience, [&] {
    return stdout_.find(text) != std::string::npos || drained_ == 2;
  });
  return stdout_.find(text) != std::string::npos;
}

std::string CliProcess::Stdout() {
  std::lock_guard<std::mutex> hold(mu_);
  return stdout_;
}

std::string CliProcess::Stderr() {
  std::lock_guard<std::mutex> hold(mu_);
  return stderr_;
}

std::optional<int> CliProcess::AwaitExit() {
  CloseInput();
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
    std::unique_lock<std::mutex> hold(mu_);
    exited_ = true;
    // The output is complete once both pipes have been drained.
    cv_.wait_for(hold, kPatience, [&] { return drained_ == 2; });
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

CliRun RunCli(const std::vector<std::string>& args, const std::string& input) {
  CliProcess process(args);
  CliRun run;
  if (!process.started()) {
    run.err = process.start_error();
    return run;
  }
  process.Write(input);
  run.status = process.AwaitExit();
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

}  // namespace velmorin::client_test
