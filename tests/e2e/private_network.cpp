/*
 * Moves the calling thread into a new network namespace, then switches on its loopback interface,
 * which starts out down.
 */
#include "tests/e2e/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmorin::e2e {

bool EnterFreshNetwork(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why =
        "cannot create a network namespace (needs root): " + std::system_category().message(errno);
    return false;
  }
  // Opened after unshare, because a socket belongs to the namespace it was created in; it serves
  // only to carry the ioctl calls.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "socket: " + std::system_category().message(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // Setting the flags replaces them all, so the current ones are read first and kept.
    request.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok)
    *why = "cannot bring up the loopback interface: " + std::system_category().message(errno);
  ::close(fd);
  return ok;
}

}  // namespace velmorin::e2e
