// The gateway's routes, each with the thread its handler runs on:
//   GET /healthz, /metrics, /api/history   on the gateway's thread, where the
//                                          history's figures are;
//   POST /api/messages                     on the connection's thread: the
//                                          answer comes back there straight
//                                          from the chat server, not behind
//                                          the gateway's thread handing the
//                                          new message to every stream;
//   GET /api/events                        an event stream, on the
//                                          connection's thread;
//   GET of each of the page's files        on the connection's thread.
// Every GET route answers HEAD too (web/route_table.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/chat_upstream.h"
#include "web/event_hub.h"
#include "web/gateway_metrics.h"
#include "web/http_session.h"
#include "web/page_assets.h"

namespace velmorin::web {

// The most messages one /api/history answer holds when "limit" is given: a
// larger limit is cut to this. Without "limit" the answer holds every message
// from "after" on, as it always has.
inline constexpr std::size_t kMaxHistoryLimit = 1000;

// The page's files gzip-encoded, each once, at their best: they are served
// to every viewer. Any thread.
class GzippedPage {
 public:
  // The encoded body of `asset`; empty when it could not be encoded.
  const std::string& Of(const PageAsset& asset);

 private:
  std::mutex mutex_;
  std::unordered_map<const PageAsset*, std::string> bodies_;  // never erased
};

// What the handlers use, owned by the gateway and outliving its routes.
struct RouteServices {
  EventHub& hub;
  MessagePoster& poster;
  GatewayMetrics& metrics;
  GzippedPage& gzipped_page;
  const std::atomic<bool>& stopping;
};

Routes MakeGatewayRoutes(RouteServices& services);

}  // namespace velmorin::web
