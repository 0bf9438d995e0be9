/*
 * Adjusts process-wide settings through direct system calls, none of which reports a failure to
 * the caller.
 */
#include "server/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velmorin::server {

void KeepStandardDescriptorsOpen() {
  // Ascending order matters: once 0 is open, a closed 1 is the lowest free number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is `fd` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void UseOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  // Only the soft value changes, and raising it this far needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace velmorin::server
