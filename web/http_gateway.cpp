#include "web/http_gateway.h"

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "web/event_hub.h"
#include "web/gateway_log.h"
#include "web/gateway_metrics.h"
#include "web/gateway_routes.h"
#include "web/http_listener.h"
#include "web/http_session.h"
#include "web/http_types.h"
#include "web/io_threads.h"
#include "web/redis_history_source.h"

namespace velmorin::web {

namespace {

// Stopping: how long streams and requests may take to end on their own, and
// how long after that the rest has to end once cut.
constexpr auto kStopGrace = std::chrono::milliseconds(3000);
constexpr auto kStopCut = std::chrono::milliseconds(1000);
constexpr auto kFreedMemoryCheck = std::chrono::seconds(1);

// Forwards the mirror's news to the hub and says on standard error when the
// chat server is lost or found again.
class LoggingListener final : public HistoryListener {
 public:
  // `redis_source`: where the history is read when not from the chat server.
  LoggingListener(EventHub& hub, std::string redis_source)
      : hub_(hub), redis_source_(std::move(redis_source)) {}
  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override {
    hub_.OnHistory(std::move(store), size);
  }
  void OnStatus(bool online, const std::string& why) override {
    if (redis_source_.empty()) {
      LogLine(online ? "connected to the chat server" : "chat server unreachable: " + why);
    } else {
      LogLine(online ? "reading the history from " + redis_source_
                     : "history source unreachable: " + why);
    }
    hub_.OnStatus(online, why);
  }

 private:
  EventHub& hub_;
  const std::string redis_source_;
};

// The poster of the run, which the routes are made with before it is known.
class RunPoster final : public MessagePoster {
 public:
  void Send(shared::SendMessageArgs args, SendDone done) override {
    if (poster == nullptr) {
      done(Error::Text("the gateway is not running"));
      return;
    }
    poster->Send(std::move(args), std::move(done));
  }
  MessagePoster* poster = nullptr;  // set before the run's first connection
};

EventStreamLimits LimitsOf(const GatewayOptions& options) {
  EventStreamLimits limits;
  limits.keep_alive = options.keep_alive;
  return limits;
}

}  // namespace

// In the order of their making; the destructor ends them in the order that
// lets each go while what it refers to still exists.
struct HttpGateway::Parts {
  explicit Parts(const GatewayOptions& options)
      : options(options),
        limits(LimitsOf(options)),
        threads(options.io_threads != 0 ? options.io_threads
                                        : std::max(1u, std::thread::hardware_concurrency()),
                limits, &metrics),
        hub(*io, threads, limits),
        log(hub, options.redis_source ? options.redis_source->ToString() : std::string()),
        mirror(&log),
        route_services{hub, poster, metrics, gzipped_page, stopping},
        routes(MakeGatewayRoutes(route_services)),
        session_services{routes, threads, hub, metrics, *io, stopping} {}

  net::awaitable<void> ReturnFreedMemory();
  net::awaitable<void> StopRun();

  const GatewayOptions options;
  const EventStreamLimits limits;
  // The gateway's own thread's; made first, ended first (~HttpGateway).
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  GatewayMetrics metrics;
  IoThreads threads;
  EventHub hub;
  LoggingListener log;
  HistoryMirror mirror;
  RunPoster poster;
  GzippedPage gzipped_page;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_asked{false};
  RouteServices route_services;
  Routes routes;
  SessionServices session_services;
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  HistorySource* source = nullptr;  // during the run
};

// Gives back the memory of sessions that have ended in numbers, once they
// have stopped ending (a trim takes a few milliseconds of this thread).
net::awaitable<void> HttpGateway::Parts::ReturnFreedMemory() {
  net::steady_timer tick(co_await net::this_coro::executor);
  while (!stopping.load()) {
    tick.expires_after(kFreedMemoryCheck);
    beast::error_code ec;
    co_await tick.async_wait(net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    threads.ReturnFreedMemory();
  }
}

// No new connections or requests; streams end after their current write and
// answered requests after their answer; what is left after the grace is cut,
// and the gateway's thread ends once everything has gone or the cut has had
// its time.
net::awaitable<void> HttpGateway::Parts::StopRun() {
  beast::error_code ec;
  stopping = true;
  if (source != nullptr) source->StopPolling();
  acceptor->close(ec);
  threads.CancelSessions(true);
  hub.CloseAll();
  net::steady_timer pause(*io);
  const auto open = [this] { return threads.open_sessions() > 0 || hub.streams() > 0; };
  const auto wait_until = [&](std::chrono::steady_clock::time_point end) -> net::awaitable<void> {
    while (open() && std::chrono::steady_clock::now() < end) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
    }
  };
  co_await wait_until(std::chrono::steady_clock::now() + kStopGrace);
  hub.AbortAll();
  threads.CancelSessions(false);
  co_await wait_until(std::chrono::steady_clock::now() + kStopCut);
  io->stop();
}

HttpGateway::HttpGateway(const GatewayOptions& options)
    : parts_(std::make_unique<Parts>(options)) {}

HttpGateway::~HttpGateway() {
  // The I/O threads end; then the gateway's thread's work, which may hold
  // sessions of those threads waiting for it, and the listener; then the
  // rest, with the sessions still pending on the I/O threads, which leave
  // the threads' registries as their contexts end.
  parts_->threads.Stop();
  parts_->acceptor.reset();
  parts_->io.reset();
}

HistoryMirror& HttpGateway::mirror() { return parts_->mirror; }

GatewayMetrics& HttpGateway::metrics() { return parts_->metrics; }

Outcome<std::string> HttpGateway::Open() {
  return Listen(*parts_->acceptor, parts_->options.listen_host, parts_->options.listen_port);
}

std::uint16_t HttpGateway::port() const {
  beast::error_code ec;
  return parts_->acceptor->local_endpoint(ec).port();
}

void HttpGateway::Run(HistorySource& source, MessagePoster& poster) {
  Parts& p = *parts_;
  p.poster.poster = &poster;
  p.source = &source;
  p.threads.Start([&p](tcp::socket socket, std::size_t thread) {
    net::co_spawn(p.threads.context(thread),
                  ServeConnection(p.session_services, std::move(socket), thread), net::detached);
  });
  net::co_spawn(*p.io, AcceptConnections(*p.acceptor, p.threads), net::detached);
  net::co_spawn(*p.io, p.ReturnFreedMemory(), net::detached);
  source.Start();
  p.io->run();
  source.Stop();
  p.threads.Stop();
  p.source = nullptr;
}

void HttpGateway::Stop() {
  Parts& p = *parts_;
  if (p.stop_asked.exchange(true)) return;
  net::post(*p.io, [&p] { net::co_spawn(*p.io, p.StopRun(), net::detached); });
}

int RunGateway(const GatewayOptions& options) {
  HttpGateway gateway(options);
  const Outcome<std::string> shown = gateway.Open();
  if (!shown) {
    LogLine(shown.error().text());
    return 1;
  }
  // With a Redis source the history comes from the stream and the chat
  // server is only posted to; the upstream's figures are then the source's.
  const bool from_redis = options.redis_source.has_value();
  ChatUpstream upstream(options.server, gateway.mirror(), UpstreamTiming{},
                        from_redis ? nullptr : &gateway.metrics(),
                        from_redis ? UpstreamRole::kPostsOnly : UpstreamRole::kHistoryAndPosts);
  std::unique_ptr<RedisHistorySource> redis_source;
  if (from_redis) {
    redis_source = std::make_unique<RedisHistorySource>(*options.redis_source, gateway.mirror(),
                                                        RedisSourceTiming{}, &gateway.metrics());
    gateway.metrics().SetSourceReporter(redis_source.get());
  }
  HistorySource& source = redis_source ? static_cast<HistorySource&>(*redis_source) : upstream;
  net::io_context signal_context(1);
  net::signal_set signals(signal_context, SIGINT, SIGTERM);
  signals.async_wait([&gateway](const beast::error_code& ec, int) {
    if (!ec) gateway.Stop();
  });
  std::thread signal_thread([&signal_context] { signal_context.run(); });
  AnnounceLine("serving http://" + shown.value() + "/ for the chat server " +
               options.server.ToString());
  // The source of posts starts with the run as well when it is not the
  // history's source.
  if (from_redis) upstream.Start();
  gateway.Run(source, upstream);
  if (from_redis) upstream.Stop();
  signals.cancel();
  signal_context.stop();
  signal_thread.join();
  return 0;
}

}  // namespace velmorin::web
