/*
 * Opens the gateway's listening socket and deals accepted connections out to the I/O threads.
 * Listen tries its candidate endpoints in order and keeps the first that binds and listens.
 * AcceptConnections then loops on that acceptor until it is closed, passing each socket on through
 * IoThreads::Hand.
 */
#include "web/http_listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace velmorin::web {

Outcome<std::string> Listen(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // The IPv6 wildcard comes first because, with v6_only off, it takes IPv4 as well; the IPv4 one
    // is tried only when that fails.
    endpoints.emplace_back(tcp::v6(), port);
    endpoints.emplace_back(tcp::v4(), port);
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return Error::Text("cannot resolve " + host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& endpoint : endpoints) {
    // A candidate that failed in bind or listen leaves the acceptor open, and opening it again
    // would fail.
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) {
      const bool v6 = endpoint.address().is_v6();
      std::string shown = host.empty() ? "*"
                                       : (v6 ? "[" + endpoint.address().to_string() + "]"
                                             : endpoint.address().to_string());
      // Read back from the socket, so that port 0 shows the port the system chose.
      return shown + ":" + std::to_string(acceptor.local_endpoint().port());
    }
  }
  // ec holds the error of the last candidate only.
  return Error::Text("cannot listen on port " + std::to_string(port) + ": " + ec.message());
}

net::awaitable<void> AcceptConnections(tcp::acceptor& acceptor, IoThreads& threads) {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer pause(executor);
  for (std::size_t next = 0;; next = (next + 1) % threads.size()) {
    beast::error_code ec;
    // The new socket is bound to the context of thread `next`, not to this coroutine's, so its
    // session's I/O completes there.
    tcp::socket socket =
        co_await acceptor.async_accept(net::any_io_executor(threads.context(next).get_executor()),
                                       net::redirect_error(use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: let connections end before trying on.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    threads.Hand(next, std::move(socket));
  }
}

}  // namespace velmorin::web
