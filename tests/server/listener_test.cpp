// The listening socket and the options of accepted sockets, checked on the
// sockets themselves (ephemeral ports; port 8080 is the end-to-end tests').
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace velmorin::server {
namespace {

// A failed getsockopt records a test failure and leaves value at -1, which is none of the values
// the tests expect, so the caller's comparison fails too. EXPECT rather than ASSERT is needed here
// because the function returns a value.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// The port the kernel really bound, in host byte order. The tests open listeners on port 0, so
// this is how they learn which port to connect to or to collide with.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // sockaddr_storage has room for either family; the family that getsockname filled in decides
  // which layout the port is read from.
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Address reuse lets a restarted server bind while the killed one's
// connections linger; port sharing is never set, so a live listener on the
// port still makes a second one fail.
TEST(ListenerTest, TheDualStackListenerTakesIPv4AndIPv6WithAddressReuseButNoSharing) {
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
  OpenListener listener = OpenTcpListener(ListenerKind::kDualStack, 0);
  ASSERT_FALSE(listener.error) << listener.error.text();
  // The address text carries the port that was asked for, hence 0 here, and not the one the kernel
  // assigned.
  EXPECT_EQ(listener.local_address, "[::]:0");
  // With IPV6_V6ONLY off, the one IPv6 socket also accepts IPv4 clients.
  EXPECT_EQ(IntOption(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(IntOption(listener.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(listener.fd, SOL_SOCKET, SO_REUSEPORT), 0);
  // SO_ACCEPTCONN reads 1 only after listen(), so the returned socket is already listening and not
  // merely bound.
  EXPECT_EQ(IntOption(listener.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  ::close(listener.fd);
}

TEST(ListenerTest, TheIPv4ListenerNamesItsWildcardAddress) {
  OpenListener listener = OpenTcpListener(ListenerKind::kIPv4, 0);
  ASSERT_FALSE(listener.error) << listener.error.text();
  EXPECT_EQ(listener.local_address, "0.0.0.0:0");
  EXPECT_EQ(IntOption(listener.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(listener.fd, SOL_SOCKET, SO_REUSEPORT), 0);
  ::close(listener.fd);
}

TEST(ListenerTest, APortInUseFailsAtBindWithTheSystemText) {
  for (ListenerKind kind : {ListenerKind::kDualStack, ListenerKind::kIPv4}) {
    OpenListener holder = OpenTcpListener(kind, 0);
    ASSERT_FALSE(holder.error) << holder.error.text();
    // The holder stays open until the end of the round; its real port is what the second listener
    // must fail on.
    const std::uint16_t port = LocalPort(holder.fd);

    OpenListener second = OpenTcpListener(kind, port);
    EXPECT_EQ(second.fd, -1);
    // The whole text is compared and is the same for both kinds: for port 40000 it is "listen tcp
    // :40000: bind: Address already in use".
    EXPECT_EQ(second.error, Error::Text("listen tcp :" + std::to_string(port) +
                                        ": bind: Address already in use"));
    ::close(holder.fd);
  }
}

TEST(ListenerTest, AcceptedSocketsGetNoDelayAndKeepAlive) {
  OpenListener listener = OpenTcpListener(ListenerKind::kIPv4, 0);
  ASSERT_FALSE(listener.error) << listener.error.text();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(LocalPort(listener.fd));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so this blocking connect
  // returns before accept is called and one thread can play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ConfigureAcceptedSocket(accepted);
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Times are in seconds: probing starts after 15 idle seconds and repeats every 15, so a silent
  // peer is given up after about 15 + 9 * 15 = 150 seconds.
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 9);

  ::close(accepted);
  ::close(client);
  ::close(listener.fd);
}

TEST(ListenerTest, OptionFailuresOnAnAcceptedSocketAreIgnored) {
  // Not a TCP socket: every setting fails, and nothing else happens.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ConfigureAcceptedSocket(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velmorin::server
