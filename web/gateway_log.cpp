/*
 * Both entry points hand their text and a descriptor to one helper, which builds the whole line
 * before writing it straight to that descriptor.
 */
#include "web/gateway_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmorin::web {

namespace {

void WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 16);
  line.append("velmorin-web: ").append(text).append("\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop too, which could otherwise repeat forever.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) { WriteLine(STDERR_FILENO, text); }

void AnnounceLine(std::string_view text) { WriteLine(STDOUT_FILENO, text); }

}  // namespace velmorin::web
