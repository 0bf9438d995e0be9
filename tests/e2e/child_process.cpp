/*
 * Starts child programs, collects their output and waits for their end. Spawn puts the given
 * descriptors in place of the child's standard streams, and Read gives each output pipe a thread
 * that appends to text_. The threads and the waiting calls share text_ and reading_ under mu_, and
 * cv_ announces each change. A reader ends only when all write ends of its pipe are closed, so the
 * test must close its own copy after Spawn.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace velmorin::e2e {

ChildOutput::~ChildOutput() {
  for (auto& t : readers_) t.join();
}

void ChildOutput::Read(int fd, Stream stream) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Counted before the thread exists; otherwise a wait called straight after Read could see zero
    // and take the pipe for drained.
    ++reading_;
  }
  readers_.emplace_back([this, fd, stream] {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The lock is taken only after read returns, so a silent child does not block Text or the
      // waits.
      std::lock_guard<std::mutex> hold(mu_);
      text_[stream].append(chunk, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(mu_);
    --reading_;
    cv_.notify_all();
  });
}

std::string ChildOutput::Text(Stream stream) {
  std::lock_guard<std::mutex> hold(mu_);
  return text_[stream];
}

bool ChildOutput::AwaitStdout(Deadline deadline,
                              const std::function<bool(const std::string&)>& done) {
  std::unique_lock<std::mutex> hold(mu_);
  // `done` runs with mu_ held, so it must not call Text or another method that locks.
  cv_.wait_until(hold, deadline, [&] { return done(text_[kStdout]) || reading_ == 0; });
  return done(text_[kStdout]);
}

bool ChildOutput::AwaitDrained(Deadline deadline) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_until(hold, deadline, [&] { return reading_ == 0; });
}

bool MakePipe(int ends[2], std::string* error) {
  // The flag closes both ends in a child, while the copies dup2 makes for its standard streams
  // stay open.
  if (::pipe2(ends, O_CLOEXEC) == 0) return true;
  *error = "pipe: " + std::system_category().message(errno);
  return false;
}

std::optional<pid_t> Spawn(const std::vector<std::string>& argv, int input, int output, int errors,
                           std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[] = {input, output, errors};
  // Closing first keeps the lowest free numbers free in the child.
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] == kClosed) posix_spawn_file_actions_addclose(&actions, target);
  }
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0) posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
  }
  // The argument pointers lead into this copy, so it must stay unchanged until the spawn returns.
  // `argv` needs at least one word.
  std::vector<std::string> storage = argv;
  std::vector<char*> words;
  for (std::string& word : storage) words.push_back(word.data());
  words.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and does not report it through errno.
  if (rc != 0) {
    *error = "posix_spawn: " + std::system_category().message(rc);
    return std::nullopt;
  }
  return pid;
}

std::optional<int> AwaitEnd(pid_t pid, Deadline deadline) {
  int status = 0;
  pid_t r = 0;
  // waitpid gives 0 while the child runs, its pid once it has ended and -1 on failure, so a
  // failure also ends the polling and yields nothing. Success reaps the child, and its pid must
  // not be waited for again.
  PollUntil(
      deadline, [&] { return (r = ::waitpid(pid, &status, WNOHANG)) != 0; },
      std::chrono::milliseconds(10));
  if (r == pid) return status;
  return std::nullopt;
}

std::optional<int> ExitStatus(std::optional<int> wait_status) {
  if (!wait_status || !WIFEXITED(*wait_status)) return std::nullopt;
  return WEXITSTATUS(*wait_status);
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace velmorin::e2e
