// One HTTP connection of the gateway, served on its I/O thread from its
// first byte to its last: requests are read one after the other (keep-alive),
// each routed by the route table and answered on the thread its route names,
// until the peer closes, a limit is passed, the gateway stops, or the
// request asks for an event stream, which then takes over the socket.
//
// HTTP details: a request that carries "Expect: 100-continue" is told to go
// on as soon as its header has been read (or refused at once when its body
// is too large); HEAD is answered as GET would be, without the body; JSON
// answers are gzip-encoded when the request allows it (web/gzip_encoding.h).
// A request refused before its body was read (too large, malformed) is
// answered, and what the peer still sends is read and dropped for a while,
// so that it sees the answer rather than a reset connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include "web/event_hub.h"
#include "web/event_streams.h"
#include "web/gateway_metrics.h"
#include "web/http_types.h"
#include "web/io_threads.h"
#include "web/request_target.h"
#include "web/route_table.h"

namespace velmorin::web {

// What a route's handler answers: a response, or (for an event stream) where
// the stream starts.
struct Answer {
  Response response;
  std::optional<StreamStart> stream;
};

using RouteHandler = std::function<net::awaitable<Answer>(const Request&, const RequestTarget&)>;
using Routes = RouteTable<RouteHandler>;

// What a session uses, all owned by the gateway and outliving its sessions.
struct SessionServices {
  const Routes& routes;
  IoThreads& threads;
  EventHub& hub;
  GatewayMetrics& metrics;
  net::io_context& gateway_io;  // where RunsOn::kGateway handlers run
  const std::atomic<bool>& stopping;
};

// Serves the connection `socket` of I/O thread `thread` (its socket uses that
// thread's context), which has been handed to the thread (IoThreads::Hand).
net::awaitable<void> ServeConnection(SessionServices& services, tcp::socket socket,
                                     std::size_t thread);

// The gateway's answers with a JSON body: {"error": text} for `text`.
Response JsonResponse(http::status status, unsigned version, std::string body);
Response ErrorResponse(http::status status, unsigned version, std::string_view text);

}  // namespace velmorin::web
