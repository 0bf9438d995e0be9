// The gateway: the HTTP listener with the page, the JSON API and the event
// streams, in front of one history (web/history_mirror.h) that a source
// (web/history_source.h) keeps up to date, and posts that go to a poster
// (the chat server, web/chat_upstream.h).
//
// One object owns it all, as the chat server owns its loops: the gateway's
// own thread (the one Run is called on), where the history's figures and
// the stop live; the I/O threads with their connections and event streams
// (web/io_threads.h); the route table (web/gateway_routes.h); the mirror
// and the hub that hands its changes to the streams.
//
// Stop ends the run: it closes the listener and the idle connections, ends
// every event stream at the end of its current write (viewers reconnect, to
// another gateway when a balancer is in front), answers the requests it has
// already read, posts included; whatever is still open after a few seconds
// is cut, so that the whole stop takes at most about 5 s.
//
// Thread safety: mirror() is for the source's thread; Stop may be called
// from any thread (a signal's handler posts it), before or during Run; the
// rest from the thread that made the gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/server_address.h"
#include "web/chat_upstream.h"
#include "web/gateway_metrics.h"
#include "web/history_mirror.h"
#include "web/history_source.h"
#include "web/outcome.h"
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
  std::size_t io_threads = 0;  // 0: one per core
};

class HttpGateway {
 public:
  explicit HttpGateway(const GatewayOptions& options);
  ~HttpGateway();
  HttpGateway(const HttpGateway&) = delete;
  HttpGateway& operator=(const HttpGateway&) = delete;

  // The history the source writes to, and the figures it reports to.
  HistoryMirror& mirror();
  GatewayMetrics& metrics();
  // Opens the listener: the address it listens on, as the banner shows it,
  // or why it cannot.
  Outcome<std::string> Open();
  // The port listened on (after Open; useful with port 0).
  std::uint16_t port() const;
  // Serves until Stop: starts `source` and stops it at the end; posts go to
  // `poster`. Both outlive the run.
  void Run(HistorySource& source, MessagePoster& poster);
  void Stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The program: a gateway for the chat server of `options`, stopped by SIGINT
// or SIGTERM; its exit status (0, or 1 when it cannot listen).
int RunGateway(const GatewayOptions& options);

}  // namespace velmorin::web
