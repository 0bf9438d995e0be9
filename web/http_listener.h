// The gateway's listening socket and the accepting of its connections.
//
// Listen opens the listener on the host and port given (no host: every
// address, IPv6 and IPv4 where the system allows both); it answers with the
// address as the banner shows it ("*:8081", "127.0.0.1:8081", "[::1]:8081"),
// or why it could not listen. AcceptConnections hands each connection
// straight to an I/O thread, in turn, where its session runs from its first
// byte; when out of descriptors it pauses a moment before trying on.
#pragma once

#include <cstdint>
#include <string>

#include "web/http_types.h"
#include "web/io_threads.h"
#include "web/outcome.h"

namespace velmorin::web {

Outcome<std::string> Listen(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port);

// Runs until the acceptor is closed.
net::awaitable<void> AcceptConnections(tcp::acceptor& acceptor, IoThreads& threads);

}  // namespace velmorin::web
