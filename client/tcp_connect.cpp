/*
 * Opens a TCP connection with a time limit by running asynchronous resolve and connect steps on a
 * private io_context, then hands out the bare descriptor for blocking use. The handlers report
 * through two locals, connected and failure, which ConnectTcp reads after the loop has stopped.
 */
#include "client/tcp_connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

namespace velmorin::client {

namespace {

void SetOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

void TuneSocket(int fd) {
  // Asynchronous connecting left the descriptor non-blocking; the client
  // reads and writes it with blocking calls.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  // This option is an int in milliseconds, so 75 s becomes 75000. It matches the keep-alive
  // settings: 15 s idle plus 4 probes 15 s apart is also 75 s.
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
            static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count()));
}

}  // namespace

Result<int> ConnectTcp(const ServerAddress& address, std::chrono::milliseconds timeout) {
  const std::string where = address.ToString();
  auto failed = [&](const std::string& why) -> Result<int> {
    return {Failure::kConnection, Error::Text("cannot connect to " + where + ": " + why)};
  };

  // Declared before the resolver and the socket, which use it and so must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  std::string failure;
  bool connected = false;

  resolver.async_resolve(
      address.host, std::to_string(address.port),
      [&](const asio::error_code& ec, asio::ip::tcp::resolver::results_type endpoints) {
        if (ec) {
          failure = ec.message();
          return;
        }
        asio::async_connect(socket, endpoints,
                            [&](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                              if (error) {
                                failure = error.message();
                              } else {
                                connected = true;
                              }
                            });
      });
  // Runs the handlers on this thread, so they may capture locals by reference. It returns when no
  // work is left or the time is up.
  io.run_for(timeout);

  if (!connected) {
    // Neither handler left a reason, so the time ran out first.
    if (failure.empty()) failure = "no answer within " + std::to_string(timeout.count()) + " ms";
    return failed(failure);
  }
  asio::error_code ec;
  // Gives up ownership, so that the socket's destructor does not close the descriptor.
  const int fd = socket.release(ec);
  if (ec) return failed(ec.message());
  TuneSocket(fd);
  return fd;
}

}  // namespace velmorin::client
