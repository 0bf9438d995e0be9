// The gateway program's run: the HTTP listener with the page, the JSON API
// and the event streams, fed by one connection to the chat server.
//
// Plain C++ on purpose: the HTTP side is built on Boost's Asio, the client
// library on the standalone Asio-free socket code, and the two meet only
// through this header and web/chat_upstream.h.
#pragma once

#include <cstdint>
#include <string>

#include "client/server_address.h"

namespace velmorin::web {

struct GatewayOptions {
  std::string listen_host;  // empty: every address
  std::uint16_t listen_port = 8081;
  client::ServerAddress server{"localhost", 8080};
};

// Serves until SIGINT or SIGTERM; the program's exit status.
int RunGateway(const GatewayOptions& options);

}  // namespace velmorin::web
