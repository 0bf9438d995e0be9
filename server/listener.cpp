/*
 * Finds out which address family the host supports, opens the listening socket for it and tunes
 * accepted sockets. The probe binds throwaway sockets, and its answer is meant as the kind given
 * to OpenTcpListener, which goes through socket, options, bind and listen and stops at the first
 * step that fails. A guard owns the descriptor on the way, so a failed step leaves an error text
 * and no open socket.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace velmorin::server {

namespace {

// Closes a descriptor when it goes out of scope, unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    // A failed socket call (-1) and a released guard both hold a negative value, and neither has
    // anything to close.
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Whether a socket of `family` can be bound to `address` (port 0) after
// `prepare` has set its options.
template <class Prepare>
bool CanBind(int family, const sockaddr* address, socklen_t length, Prepare prepare) {
  FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // `prepare` runs before bind because the IPv6-only option has to be set on an unbound socket.
  if (fd.get() < 0 || !prepare(fd.get())) return false;
  return ::bind(fd.get(), address, length) == 0;
}

// "listen tcp :8080: <step>: <system text>" for the current errno.
Error ListenError(std::uint16_t port, const char* step, int error_number) {
  // The number arrives as an argument, read right after the failed call, so neither the string
  // work here nor the guard's close can change it.
  std::string text = "listen tcp :";
  text += std::to_string(port);
  text += ": ";
  text += step;
  text += ": ";
  text += std::system_category().message(error_number);
  return Error::Text(std::move(text));
}

}  // namespace

ListenerKind ChooseListenerKind() {
  // IPv4-mapped addresses work when an IPv6 socket with the IPv6-only option
  // off can be bound to the IPv4 loopback address in mapped form.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  if (CanBind(AF_INET6, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped,
              [](int fd) { return SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); })) {
    return ListenerKind::kDualStack;
  }
  // The port stays 0, so the system picks a free one and a busy server port cannot spoil the
  // probe.
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  if (CanBind(AF_INET, reinterpret_cast<const sockaddr*>(&any4), sizeof any4,
              [](int) { return true; })) {
    return ListenerKind::kIPv4;
  }
  // Also the answer when both probes failed; opening the listener then reports the actual error.
  return ListenerKind::kIPv6;
}

OpenListener OpenTcpListener(ListenerKind kind, std::uint16_t port) {
  OpenListener out;
  out.kind = kind;
  const bool ipv4 = kind == ListenerKind::kIPv4;
  out.local_address = (ipv4 ? "0.0.0.0:" : "[::]:") + std::to_string(port);

  FdGuard fd(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    out.error = ListenError(port, "socket", errno);
    return out;
  }
  // The plain IPv6 kind leaves the option at the system's default.
  if (kind == ListenerKind::kDualStack && !SetIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    out.error = ListenError(port, "setsockopt", errno);
    return out;
  }

  // Must come before bind: it lets a restarted server take the port while old connections are
  // still in TIME_WAIT.
  if (!SetIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
    out.error = ListenError(port, "setsockopt", errno);
    return out;
  }

  int bound;
  if (ipv4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    out.error = ListenError(port, "bind", errno);
    return out;
  }
  // The kernel cuts the backlog down to its own limit, so INT_MAX asks for the longest queue it
  // allows.
  if (::listen(fd.get(), INT_MAX) != 0) {
    out.error = ListenError(port, "listen", errno);
    return out;
  }
  // Released only after the last step that can fail; from here the caller owns the descriptor.
  out.fd = fd.release();
  return out;
}

// Failures are ignored, so the connection is served even without these options. With keepalive on,
// an idle peer that has vanished is dropped after about 15 + 9 * 15 = 150 seconds.
void ConfigureAcceptedSocket(int fd) {
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (!SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return;
  if (!SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15)) return;
  if (!SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15)) return;
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

}  // namespace velmorin::server
