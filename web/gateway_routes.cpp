/*
 * Turns HTTP requests into the gateway's answers: health, metrics, history, posting, event streams
 * and page files. MakeGatewayRoutes binds each path to a handler and to the thread it runs on, and
 * the handlers reach shared state through one RouteServices. An Answer carries either a finished
 * response or the position where an event stream starts. Posting is the one handler that suspends,
 * until the poster's callback brings the outcome; the others compute their answer in a single
 * pass.
 */
#include "web/gateway_routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "web/gzip_encoding.h"
#include "web/http_headers.h"
#include "web/json_api.h"
#include "web/metrics_exposition.h"

namespace velmorin::web {

namespace {

Answer Respond(Response res) { return Answer{std::move(res), std::nullopt}; }

Answer Error400(unsigned version, std::string_view text) {
  return Respond(ErrorResponse(http::status::bad_request, version, text));
}

// Hands a message to the poster and waits, without blocking the I/O thread,
// until it has been appended or has failed.
net::awaitable<SendOutcome> Send(MessagePoster& poster, shared::SendMessageArgs args) {
  auto executor = co_await net::this_coro::executor;
  // Shared by this coroutine and the poster's callback, so the state lasts until the later of the
  // two lets go. The timer is set to the end of time and serves only as something to wait on that
  // can be cancelled.
  struct Waiter {
    explicit Waiter(net::any_io_executor ex) : done(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer done;  // cancelled when the outcome is in
    std::optional<SendOutcome> outcome;
  };
  auto waiter = std::make_shared<Waiter>(executor);
  poster.Send(std::move(args), [waiter, executor](SendOutcome outcome) {
    // Whatever thread the callback comes on, the outcome is posted back to the coroutine's
    // executor and the waiter is changed there only.
    net::post(executor, [waiter, outcome = std::move(outcome)]() mutable {
      waiter->outcome = std::move(outcome);
      waiter->done.cancel();
    });
  });
  // The outcome, not the timer, ends the loop: one stored before the wait begins skips the wait,
  // and a wakeup without one waits again. redirect_error turns the cancellation into an error code
  // instead of an exception.
  while (!waiter->outcome) {
    beast::error_code ec;
    co_await waiter->done.async_wait(net::redirect_error(use_awaitable, ec));
  }
  co_return std::move(*waiter->outcome);
}

net::awaitable<Answer> PostMessage(RouteServices& services, const Request& req) {
  const unsigned version = req.version();
  if (!IsJsonContentType(View(req[http::field::content_type]))) {
    co_return Respond(ErrorResponse(http::status::unsupported_media_type, version,
                                    "the body must be application/json"));
  }
  Outcome<shared::SendMessageArgs> body = ParseMessageBody(req.body());
  if (!body) co_return Error400(version, body.error().text());
  // Counted only for a body that parsed, and paired with PostReturned, which follows a failed
  // outcome as well as a good one.
  services.metrics.PostForwarded();
  SendOutcome outcome = co_await Send(services.poster, std::move(body.value()));
  services.metrics.PostReturned();
  if (!outcome) {
    co_return Respond(ErrorResponse(http::status::bad_gateway, version, outcome.error().text()));
  }
  co_return Respond(JsonResponse(http::status::ok, version, SendResultJson(outcome.value())));
}

Answer GetHistory(RouteServices& services, const Request& req, const RequestTarget& target) {
  const unsigned version = req.version();
  // Malformed numbers are refused before the connection is looked at, so they give 400 even while
  // the chat server is unreachable.
  if (target.after.bad()) return Error400(version, "after must be a message index");
  if (target.limit.bad()) return Error400(version, "limit must be a number of messages");
  if (!services.hub.online()) {
    return Respond(ErrorResponse(http::status::bad_gateway, version, "chat server unreachable"));
  }
  // limit=5000 becomes 1000 and limit=20 stays 20. The dereference relies on the bad() check
  // above.
  const std::size_t limit = target.limit.given ? std::min(*target.limit.value, kMaxHistoryLimit)
                                               : std::numeric_limits<std::size_t>::max();
  return Respond(JsonResponse(http::status::ok, version,
                              services.hub.HistoryJson(target.after.value.value_or(0), limit)));
}

// Where an event stream starts: after the Last-Event-ID the page saw, or at
// "?after=N", or with the newest "?tail=K" messages, in that order of
// precedence; a 400 when the one that decides is not a number.
Answer OpenStream(const Request& req, const RequestTarget& target) {
  constexpr std::string_view kBad = "Last-Event-ID, after and tail must be numbers";
  // A browser that reconnects repeats the original URL and adds Last-Event-ID, so the header has
  // to win or the stream would go back to the old position.
  const auto last = req.find("Last-Event-ID");
  if (last != req.end()) {
    const auto index = ParseIndex(View(last->value()));
    if (!index) return Error400(req.version(), kBad);
    // The header names a message already seen, so 41 starts the stream at 42, whereas after=41
    // starts at 41 itself.
    return Answer{{}, StreamStart::At(*index + 1)};
  }
  if (target.after.given) {
    if (!target.after.value) return Error400(req.version(), kBad);
    return Answer{{}, StreamStart::At(*target.after.value)};
  }
  if (target.tail.given) {
    if (!target.tail.value) return Error400(req.version(), kBad);
    return Answer{{}, StreamStart::Newest(*target.tail.value)};
  }
  return Answer{{}, StreamStart::At(0)};
}

Answer ServePage(GzippedPage& gzipped, const PageAsset& asset, const Request& req) {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type,
          beast::string_view(asset.content_type.data(), asset.content_type.size()));
  res.set(http::field::cache_control, "no-cache");
  // Set on the plain variant too: a shared cache has to know that the body depends on the
  // request's Accept-Encoding.
  res.set(http::field::vary, "Accept-Encoding");
  SetPageHeaders(res);
  const std::string* encoded =
      AcceptsGzip(View(req[http::field::accept_encoding])) ? &gzipped.Of(asset) : nullptr;
  if (encoded != nullptr && !encoded->empty()) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = *encoded;
  } else {
    res.body() = std::string(asset.body);
  }
  return Respond(std::move(res));
}

// 200 while the chat server is connected and the mirror current, 503 when
// not, and while the gateway stops, so that a balancer sends viewers
// elsewhere.
Answer Health(RouteServices& services, unsigned version) {
  // With another source than the chat server, the history's reach is the
  // source's (the chat server is only posted to).
  const SourceReporter* reporter = services.metrics.source_reporter();
  // Stays empty while healthy, which selects 200 below. The first cause that applies wins, so a
  // stopping gateway says so even when it is also offline.
  std::string_view why_not;
  if (services.stopping.load()) {
    why_not = "the gateway is stopping";
  } else if (!services.hub.online()) {
    why_not = reporter != nullptr ? "history source unreachable" : "chat server unreachable";
  } else if (!services.metrics.UpstreamCurrent()) {
    why_not = reporter != nullptr ? "the history source has not answered lately"
                                  : "the chat server has not answered lately";
  }
  std::optional<SourceHealth> source;
  if (reporter != nullptr) source = reporter->Report();
  return Respond(
      JsonResponse(why_not.empty() ? http::status::ok : http::status::service_unavailable, version,
                   HealthJson(why_not, services.hub.size(), services.metrics.SecondsSinceAnswer(),
                              source ? &*source : nullptr)));
}

Answer Metrics(RouteServices& services, unsigned version) {
  Response res{http::status::ok, version};
  res.set(http::field::content_type, MetricsExposition::kContentType);
  res.set(http::field::cache_control, "no-store");
  SetApiHeaders(res);
  res.body() = services.metrics.Render(services.hub.streams(), services.hub.size());
  return Respond(std::move(res));
}

// A handler made of a plain function of the request.
template <class Function>
RouteHandler Plain(Function function) {
  // The coroutine reads function from the lambda object, so the handler must stay alive until its
  // awaitable has finished.
  return [function](const Request& req, const RequestTarget& target) -> net::awaitable<Answer> {
    co_return function(req, target);
  };
}

}  // namespace

const std::string& GzippedPage::Of(const PageAsset& asset) {
  // Held while encoding, so a second request for the same file waits for the first result rather
  // than compressing again.
  std::lock_guard lock(mutex_);
  auto [at, added] = bodies_.try_emplace(&asset);
  if (added) {
    // A failure is remembered as an empty body, for which ServePage sends the plain one, and is
    // not tried again.
    if (GzipEncode(asset.body, GzipEffort::kBest, at->second)) at->second.clear();
  }
  // The reference is used after the lock is gone: map elements keep their address when others are
  // added, and a body stays unchanged after the call that made it.
  return at->second;
}

Routes MakeGatewayRoutes(RouteServices& services) {
  using http::verb;
  Routes routes;
  RouteServices* s = &services;
  routes.Add(
      "/healthz", verb::get, RunsOn::kGateway,
      Plain([s](const Request& req, const RequestTarget&) { return Health(*s, req.version()); }));
  routes.Add(
      "/metrics", verb::get, RunsOn::kGateway,
      Plain([s](const Request& req, const RequestTarget&) { return Metrics(*s, req.version()); }));
  routes.Add("/api/history", verb::get, RunsOn::kGateway,
             Plain([s](const Request& req, const RequestTarget& target) {
               return GetHistory(*s, req, target);
             }));
  routes.Add("/api/messages", verb::post, RunsOn::kConnection,
             [s](const Request& req, const RequestTarget&) { return PostMessage(*s, req); });
  routes.Add("/api/events", verb::get, RunsOn::kConnection, Plain(OpenStream));
  // The handlers keep a reference to the asset, whose address is also the key in GzippedPage, so
  // the assets must stay in place as long as the routes.
  for (const PageAsset& asset : AllPageAssets()) {
    routes.Add(std::string(asset.path), verb::get, RunsOn::kConnection,
               Plain([s, &asset](const Request& req, const RequestTarget&) {
                 return ServePage(s->gzipped_page, asset, req);
               }));
  }
  return routes;
}

}  // namespace velmorin::web
