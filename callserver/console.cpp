#include "callserver/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace velmorin::callserver {

namespace {

// One lock for both streams: standard output and standard error are often the
// same terminal or file.
std::mutex& ConsoleLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: lines may be
  return *lock;                              // written while the process exits
}

// Ignores SIGPIPE once per process, before the first console write.
void EnsureBrokenPipeIgnored() {
  static const bool done = (IgnoreBrokenPipeSignal(), true);
  (void)done;
}

// Writes all of `bytes` to `fd`, resuming after partial writes, interruptions
// and a full non-blocking descriptor; stops silently at the first real failure.
void WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor inherited in non-blocking mode: wait until it takes more.
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, -1);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0) return;
      continue;
    }
    return;  // failed (or wrote nothing): the line is dropped, as promised
  }
}

void WriteLine(int fd, std::string_view line) {
  EnsureBrokenPipeIgnored();
  std::lock_guard<std::mutex> hold(ConsoleLock());
  WriteAll(fd, line);
}

}  // namespace

void IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void WriteStdoutLine(std::string_view line) { WriteLine(STDOUT_FILENO, line); }

void WriteStderrLine(std::string_view line) { WriteLine(STDERR_FILENO, line); }

std::string LocalTimePrefix(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "0000/00/00 00:00:00 ";
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n < 0) return "0000/00/00 00:00:00 ";
  return std::string(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
}

std::string LocalTimePrefix() { return LocalTimePrefix(std::time(nullptr)); }

void WriteTimestampedStderrLine(std::string_view text) {
  std::string line = LocalTimePrefix();
  line.append(text);
  line.push_back('\n');
  WriteStderrLine(line);
}

}  // namespace velmorin::callserver
