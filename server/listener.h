// The server's TCP listener and the settings of each accepted connection.
//
// The listener takes every local address on its port: one IPv6 socket with
// the IPv6-only option off where the system supports IPv4-mapped addresses
// (so IPv4 and IPv6 clients alike), else an IPv4 socket where the system
// offers IPv4, else an IPv6 socket. Its listen queue is requested at the
// largest signed 32-bit length and cut by the system to its own maximum.
//
// The listener sets the address-reuse option, so that a server started right
// after an earlier one was killed can bind the port while the old process's
// connections still linger on it (TIME_WAIT and the like). It never sets the
// port-sharing option: a port that another socket listens on is a failure.
//
// Failures are values: an error text "listen tcp :8080: <step>: <system
// text>", the step being "socket", "setsockopt", "bind" or "listen".
#pragma once

#include <cstdint>
#include <string>

#include "codec/error.h"

namespace velmorin::server {

inline constexpr std::uint16_t kServerPort = 8080;

// The kinds of listening socket, chosen by what the system supports.
enum class ListenerKind : std::uint8_t { kDualStack, kIPv4, kIPv6 };

// Asks the system which kind of listener to open.
ListenerKind ChooseListenerKind();

// An open listening socket, or why there is none.
struct OpenListener {
  int fd = -1;  // the listening socket; -1 after a failure
  ListenerKind kind = ListenerKind::kDualStack;
  std::string local_address;  // "[::]:8080" or "0.0.0.0:8080", as printed
  Error error;                // set when the listener could not be opened
};

// Opens the listener of `kind` on every local address and `port`.
OpenListener OpenTcpListener(ListenerKind kind, std::uint16_t port);

// Switches on TCP no-delay, then keep-alive (15 s idle, 15 s interval, 9
// probes) on an accepted socket. Failures are ignored; within keep-alive the
// first failing setting ends the rest.
void ConfigureAcceptedSocket(int fd);

}  // namespace velmorin::server
