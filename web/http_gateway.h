// The gateway program's run: the HTTP listener with the page, the JSON API
// and the event streams, fed by one connection to the chat server.
//
// Plain C++ on purpose: the HTTP side is built on Boost's Asio, the client
// library on the standalone Asio-free socket code, and the two meet only
// through this header and web/chat_upstream.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/server_address.h"
#include "web/redis_source_address.h"

namespace velmorin::web {

struct GatewayOptions {
  std::string listen_host;  // empty: every address
  std::uint16_t listen_port = 8081;
  client::ServerAddress server{"localhost", 8080};
  // Where the history comes from when not from polling `server` (posts
  // still go there): a Redis stream that relays fill.
  std::optional<RedisSourceAddress> redis_source;
  // How long an idle event stream waits before it sends a comment.
  std::chrono::seconds keep_alive{15};
};

// Serves until SIGINT or SIGTERM; the program's exit status. On either
// signal it stops: it closes its listener and its idle connections, ends every
// event stream at the end of its current write (viewers reconnect, to another
// gateway when a balancer is in front), answers the requests it has already
// read, posts included, and returns 0. Whatever is still open after a few
// seconds is cut, so that the whole stop takes at most about 5 s.
int RunGateway(const GatewayOptions& options);

}  // namespace velmorin::web
