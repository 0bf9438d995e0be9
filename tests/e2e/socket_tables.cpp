#include "tests/e2e/socket_tables.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace velmorin::e2e {

namespace {

// The kernel's tables of TCP sockets: IPv4 and IPv6 sockets are listed apart,
// and a server listening on both families holds IPv4 connections in IPv6
// sockets.
constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// The state of a listening socket in those tables.
constexpr unsigned kListening = 0x0A;

// One socket of those tables.
struct Entry {
  unsigned local_port = 0;
  unsigned remote_port = 0;
  unsigned state = 0;
  // Bytes not yet read by the program, or for a listening socket the
  // connections not yet accepted.
  unsigned long waiting = 0;
};

// The port of an "address:port" column, in hexadecimal.
std::optional<unsigned> PortOfColumn(const std::string& column) {
  const std::size_t colon = column.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return static_cast<unsigned>(std::stoul(column.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
}

// Calls `each` with every socket of every table.
void ForEachSocket(const std::function<void(const Entry&)>& each) {
  for (const char* table : kTables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream columns(line);
      std::string slot, local, remote, state, queues;
      if (!(columns >> slot >> local >> remote >> state >> queues)) continue;
      const auto local_port = PortOfColumn(local);
      const auto remote_port = PortOfColumn(remote);
      const std::size_t colon = queues.find(':');
      if (!local_port || !remote_port || colon == std::string::npos) continue;
      try {
        each(Entry{*local_port, *remote_port, static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                   std::stoul(queues.substr(colon + 1), nullptr, 16)});
      } catch (...) {
        // A line that is not an entry.
      }
    }
  }
}

std::optional<unsigned> PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return std::nullopt;
}

// The local and remote ports of a connected socket.
struct Ports {
  unsigned local = 0;
  unsigned remote = 0;
};

std::optional<Ports> PortsOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  length = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return std::nullopt;
  const auto l = PortOf(local);
  const auto r = PortOf(remote);
  if (!l || !r) return std::nullopt;
  return Ports{*l, *r};
}

bool ReadByPeer(int fd, const Ports& ports) {
  // First this side: once every byte is acknowledged, each is in the peer's
  // receive queue or already read; then that queue.
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  bool found = false;
  bool read = false;
  ForEachSocket([&](const Entry& e) {
    if (e.local_port != ports.remote || e.remote_port != ports.local || e.state == kListening) {
      return;
    }
    found = true;
    read = e.waiting == 0;
  });
  return found && read;
}

bool AcceptQueueEmpty(unsigned port) {
  bool listening = false;
  bool empty = true;
  ForEachSocket([&](const Entry& e) {
    if (e.local_port != port || e.state != kListening) return;
    listening = true;
    if (e.waiting != 0) empty = false;
  });
  return listening && empty;
}

}  // namespace

bool AwaitReadByPeer(int fd, Deadline deadline) {
  const std::optional<Ports> ports = PortsOf(fd);
  return ports && PollUntil(deadline, [&] { return ReadByPeer(fd, *ports); });
}

bool AwaitAcceptQueueEmpty(unsigned port, Deadline deadline) {
  return PollUntil(deadline, [&] { return AcceptQueueEmpty(port); });
}

}  // namespace velmorin::e2e
