#include "web/http_gateway.h"

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "web/chat_upstream.h"
#include "web/event_hub.h"
#include "web/freed_memory_return.h"
#include "web/gateway_metrics.h"
#include "web/http_headers.h"
#include "web/json_api.h"
#include "web/metrics_exposition.h"
#include "web/page_assets.h"
#include "web/redis_history_source.h"

namespace velmorin::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::uint32_t kMaxHeader = 16u << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(60);  // idle or slow requests
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kLinger = std::chrono::seconds(5);  // reading what follows a refused body
constexpr std::size_t kLingerBytes = 4u << 20;
// Stopping: how long streams and requests may take to end on their own, and
// how long after that the rest has to end once cut.
constexpr auto kStopGrace = std::chrono::milliseconds(3000);
constexpr auto kStopCut = std::chrono::milliseconds(1000);
constexpr auto kFreedMemoryCheck = std::chrono::seconds(1);
// The most messages one /api/history answer holds when "limit" is given: a
// larger limit is cut to this. Without "limit" the answer holds every message
// from "after" on, as it always has.
constexpr std::size_t kMaxHistoryLimit = 1000;

constexpr auto use_awaitable = net::use_awaitable;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Forwards the mirror's news to the hub and says on standard error when the
// chat server is lost or found again.
class UpstreamLog final : public HistoryListener {
 public:
  // `redis_source`: the history's address when it is read from Redis.
  UpstreamLog(EventHub& hub, std::string redis_source)
      : hub_(hub), redis_source_(std::move(redis_source)) {}
  void OnHistory(std::shared_ptr<const HistoryStore> store, std::size_t size) override {
    hub_.OnHistory(std::move(store), size);
  }
  void OnStatus(bool online, const std::string& why) override {
    std::string line = online ? "velmorin-web: connected to the chat server\n"
                              : "velmorin-web: chat server unreachable: " + why + "\n";
    if (!redis_source_.empty()) {
      line = online ? "velmorin-web: reading the history from " + redis_source_ + "\n"
                    : "velmorin-web: history source unreachable: " + why + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    hub_.OnStatus(online, why);
  }

 private:
  EventHub& hub_;
  const std::string redis_source_;
};

// One HTTP connection, as the stop sees it.
struct SessionEntry {
  beast::tcp_stream& stream;
  bool reading = false;  // waiting for a request, not serving one
};

// The HTTP connections of one I/O thread.
struct ThreadSessions {
  std::unordered_set<SessionEntry*> open;  // used on the thread only
  // Accepted on the gateway's thread, not yet taken up by the I/O thread.
  // Handed over without an allocation per connection: during a rush of
  // connections the gateway's thread allocates little more than each
  // socket's own record, which stays with the stream.
  std::mutex mutex;
  std::vector<tcp::socket> arrived;
  bool wake_sent = false;           // the I/O thread has been asked to take them
  std::vector<tcp::socket> taking;  // the I/O thread's, reused
};

// The open HTTP connections, on the I/O threads that serve them.
struct Sessions {
  explicit Sessions(std::size_t threads) : by_thread(threads) {}
  std::vector<ThreadSessions> by_thread;
  std::atomic<std::size_t> open{0};  // any thread
  FreedMemoryReturn freed_memory;    // counts the sessions that ended
};

// The connections are served on the hub's I/O threads; what needs the
// history runs on the gateway's io_context.
struct Gateway {
  net::io_context& io;
  EventHub& hub;
  ChatUpstream& upstream;
  GatewayMetrics& metrics;
  Sessions& sessions;
  std::atomic<bool> stopping{false};
  RedisHistorySource* redis_source = nullptr;  // the history's source, when not the chat server
};

// A number given in the query string: absent, present and a number, or
// present and not a number (`bad`).
struct QueryNumber {
  bool given = false;
  std::optional<std::size_t> value;  // empty when given but not a number
  bool bad() const { return given && !value; }
};

// The path of a request target and the numbers its query may carry.
struct Target {
  std::string_view path;
  QueryNumber after;  // the first message index wanted
  QueryNumber limit;  // the most messages one history answer holds
  QueryNumber tail;   // an event stream starts with the newest `tail` messages
};

Target SplitTarget(std::string_view target) {
  Target result;
  const std::size_t question = target.find('?');
  result.path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    QueryNumber* number = name == "after"   ? &result.after
                          : name == "limit" ? &result.limit
                          : name == "tail"  ? &result.tail
                                            : nullptr;
    if (number == nullptr) continue;
    number->given = true;
    number->value = eq == std::string_view::npos ? std::nullopt : ParseIndex(pair.substr(eq + 1));
  }
  return result;
}

Response JsonResponse(http::status status, unsigned version, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  SetApiHeaders(res);
  res.body() = std::move(body);
  return res;
}

Response ErrorResponse(http::status status, unsigned version, std::string_view text) {
  return JsonResponse(status, version, ErrorJson(text));
}

Response MethodNotAllowed(unsigned version, const char* allow) {
  Response res = ErrorResponse(http::status::method_not_allowed, version, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
}

// Hands a message to the upstream thread and waits, without blocking the
// io_context, until the chat server has answered.
net::awaitable<SendOutcome> SendUpstream(ChatUpstream& upstream, shared::SendMessageArgs args) {
  auto executor = co_await net::this_coro::executor;
  struct Waiter {
    explicit Waiter(net::any_io_executor ex) : done(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer done;  // cancelled when the outcome is in
    std::optional<SendOutcome> outcome;
  };
  auto waiter = std::make_shared<Waiter>(executor);
  upstream.Send(std::move(args), [waiter, executor](SendOutcome outcome) {
    net::post(executor, [waiter, outcome = std::move(outcome)]() mutable {
      waiter->outcome = std::move(outcome);
      waiter->done.cancel();
    });
  });
  while (!waiter->outcome) {
    beast::error_code ec;
    co_await waiter->done.async_wait(net::redirect_error(use_awaitable, ec));
  }
  co_return std::move(*waiter->outcome);
}

net::awaitable<Response> PostMessage(Gateway& gateway, const Request& req) {
  const unsigned version = req.version();
  if (!IsJsonContentType(View(req[http::field::content_type]))) {
    co_return ErrorResponse(http::status::unsupported_media_type, version,
                            "the body must be application/json");
  }
  MessageBody body = ParseMessageBody(req.body());
  if (!body.args) co_return ErrorResponse(http::status::bad_request, version, body.error);
  gateway.metrics.PostForwarded();
  SendOutcome outcome = co_await SendUpstream(gateway.upstream, std::move(*body.args));
  gateway.metrics.PostReturned();
  if (!outcome.ok) co_return ErrorResponse(http::status::bad_gateway, version, outcome.error);
  co_return JsonResponse(http::status::ok, version, SendResultJson(outcome.length));
}

Response GetHistory(Gateway& gateway, const Request& req, const Target& target) {
  const unsigned version = req.version();
  if (target.after.bad()) {
    return ErrorResponse(http::status::bad_request, version, "after must be a message index");
  }
  if (target.limit.bad()) {
    return ErrorResponse(http::status::bad_request, version, "limit must be a number of messages");
  }
  if (!gateway.hub.online()) {
    return ErrorResponse(http::status::bad_gateway, version, "chat server unreachable");
  }
  const std::size_t limit = target.limit.given ? std::min(*target.limit.value, kMaxHistoryLimit)
                                               : std::numeric_limits<std::size_t>::max();
  return JsonResponse(http::status::ok, version,
                      gateway.hub.HistoryJson(target.after.value.value_or(0), limit));
}

std::optional<Response> ServePage(const Request& req, std::string_view path) {
  const PageAsset* asset = FindPageAsset(path);
  if (asset == nullptr) return std::nullopt;
  if (req.method() != http::verb::get) return MethodNotAllowed(req.version(), "GET");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type,
          beast::string_view(asset->content_type.data(), asset->content_type.size()));
  res.set(http::field::cache_control, "no-cache");
  SetPageHeaders(res);
  res.body() = std::string(asset->body);
  return res;
}

// 200 while the chat server is connected and the mirror current, 503 when
// not, and while the gateway stops, so that a balancer sends viewers
// elsewhere.
Response Health(Gateway& gateway, unsigned version) {
  const bool redis = gateway.redis_source != nullptr;
  std::string_view why_not;
  if (gateway.stopping.load()) {
    why_not = "the gateway is stopping";
  } else if (!gateway.hub.online()) {
    why_not = redis ? "history source unreachable" : "chat server unreachable";
  } else if (!gateway.metrics.UpstreamCurrent()) {
    why_not = redis ? "the history source has not answered lately"
                    : "the chat server has not answered lately";
  }
  std::optional<SourceHealth> source;
  if (redis) {
    const RedisSourceStatus status = gateway.redis_source->status();
    source = SourceHealth{gateway.redis_source->address().ToString(), status.reachable,
                          status.epoch, status.lag};
  }
  return JsonResponse(why_not.empty() ? http::status::ok : http::status::service_unavailable,
                      version,
                      HealthJson(why_not, gateway.hub.size(), gateway.metrics.SecondsSinceAnswer(),
                                 source ? &*source : nullptr));
}

Response Metrics(Gateway& gateway, unsigned version) {
  Response res{http::status::ok, version};
  res.set(http::field::content_type, MetricsExposition::kContentType);
  res.set(http::field::cache_control, "no-store");
  SetApiHeaders(res);
  res.body() = gateway.metrics.Render(gateway.hub.streams(), gateway.hub.size());
  if (gateway.redis_source != nullptr) {
    res.body() += RenderSourceMetrics(*gateway.redis_source);
  }
  return res;
}

net::awaitable<Response> Handle(Gateway& gateway, const Request& req, const Target& target) {
  const unsigned version = req.version();
  if (target.path == "/healthz") {
    if (req.method() != http::verb::get) co_return MethodNotAllowed(version, "GET");
    co_return Health(gateway, version);
  }
  if (target.path == "/metrics") {
    if (req.method() != http::verb::get) co_return MethodNotAllowed(version, "GET");
    co_return Metrics(gateway, version);
  }
  if (target.path == "/api/history") {
    if (req.method() != http::verb::get) co_return MethodNotAllowed(version, "GET");
    co_return GetHistory(gateway, req, target);
  }
  if (target.path == "/api/messages") {
    if (req.method() != http::verb::post) co_return MethodNotAllowed(version, "POST");
    co_return co_await PostMessage(gateway, req);
  }
  if (auto page = ServePage(req, target.path)) co_return std::move(*page);
  co_return ErrorResponse(http::status::not_found, version, "not found");
}

// Where an event stream starts: after the Last-Event-ID the page saw, or at
// "?after=N", or with the newest "?tail=K" messages, in that order of
// precedence; empty when the one that decides is not a number.
std::optional<StreamStart> StartOf(const Request& req, const Target& target) {
  const auto last = req.find("Last-Event-ID");
  if (last != req.end()) {
    const auto index = ParseIndex(View(last->value()));
    if (!index) return std::nullopt;
    return StreamStart::At(*index + 1);
  }
  if (target.after.given) {
    if (!target.after.value) return std::nullopt;
    return StreamStart::At(*target.after.value);
  }
  if (target.tail.given) {
    if (!target.tail.value) return std::nullopt;
    return StreamStart::Newest(*target.tail.value);
  }
  return StreamStart::At(0);
}

// Answers a request that is refused before its body was read, then reads and
// drops what the peer still sends for a while, so that it gets the answer
// instead of a reset connection.
net::awaitable<void> RefuseAndLinger(beast::tcp_stream& stream, Response res) {
  beast::error_code ec;
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLinger);
  std::size_t drained = 0;
  char sink[16384];
  while (drained < kLingerBytes) {
    const std::size_t n =
        co_await stream.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

bool IsPost(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  return req.method() == http::verb::post &&
         SplitTarget(View(req.target())).path == "/api/messages";
}

// One connection, on I/O thread `thread`, whose context its socket uses.
net::awaitable<void> Session(Gateway& gateway, tcp::socket socket, std::size_t thread) {
  beast::tcp_stream stream(std::move(socket));
  SessionEntry entry{stream};
  // The session leaves its thread's set on that thread or, when the run ends
  // with the session pending, on the thread that ends the run.
  struct Leave {
    Sessions& sessions;
    ThreadSessions& mine;
    SessionEntry* entry;
    ~Leave() {
      mine.open.erase(entry);
      sessions.open.fetch_sub(1);
      sessions.freed_memory.SessionEnded();
    }
  } leave{gateway.sessions, gateway.sessions.by_thread[thread], &entry};
  leave.mine.open.insert(&entry);

  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!gateway.stopping.load()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    stream.expires_after(kRequestTimeout);
    entry.reading = true;
    co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
    entry.reading = false;
    if (ec == http::error::body_limit) {
      if (IsPost(parser)) gateway.metrics.PostAnswered(413);
      co_await RefuseAndLinger(
          stream, ErrorResponse(http::status::payload_too_large, parser.get().version(),
                                "the body is larger than 1 MiB"));
      co_return;
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted) {
      break;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
          ec == http::error::header_limit) {
        co_await RefuseAndLinger(stream,
                                 ErrorResponse(http::status::bad_request, 11, "bad request"));
        co_return;
      }
      break;
    }
    Request req = parser.release();
    const Target target = SplitTarget(View(req.target()));
    if (target.path == "/api/events" && req.method() == http::verb::get) {
      const auto start = StartOf(req, target);
      if (start) {
        // The stream goes on on an I/O thread of the hub; this session ends.
        co_await gateway.hub.Serve(stream, req.version(), *start);
        co_return;
      }
    }
    Response res;
    if (target.path == "/api/events") {
      res = req.method() != http::verb::get
                ? MethodNotAllowed(req.version(), "GET")
                : ErrorResponse(http::status::bad_request, req.version(),
                                "Last-Event-ID, after and tail must be numbers");
    } else if (req.method() == http::verb::post && target.path == "/api/messages") {
      // On this thread: the answer comes back here straight from the
      // upstream, not behind the gateway's thread handing the new message to
      // every stream.
      res = co_await PostMessage(gateway, req);
    } else {
      // On the gateway's io_context, where the history is.
      res = co_await net::co_spawn(gateway.io, Handle(gateway, req, target), use_awaitable);
    }
    if (req.method() == http::verb::post && target.path == "/api/messages") {
      gateway.metrics.PostAnswered(res.result_int());
    }
    res.keep_alive(req.keep_alive() && !gateway.stopping.load());
    res.prepare_payload();
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Starts the sessions of the connections accepted for I/O thread `thread`,
// on that thread, so that their memory is that thread's.
void TakeArrived(Gateway& gateway, std::size_t thread) {
  ThreadSessions& mine = gateway.sessions.by_thread[thread];
  {
    std::lock_guard lock(mine.mutex);
    mine.taking.swap(mine.arrived);
    mine.wake_sent = false;
  }
  net::io_context& context = gateway.hub.thread_context(thread);
  for (tcp::socket& socket : mine.taking) {
    net::co_spawn(context, Session(gateway, std::move(socket), thread), net::detached);
  }
  mine.taking.clear();
}

// Accepts each connection straight onto an I/O thread, in turn, where its
// session runs from its first byte: what it allocates is that thread's, and
// an event stream goes on in the same socket.
net::awaitable<void> Accept(Gateway& gateway, tcp::acceptor& acceptor) {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer pause(executor);
  for (std::size_t next = 0;; next = (next + 1) % gateway.hub.io_threads()) {
    net::io_context& thread = gateway.hub.thread_context(next);
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::any_io_executor(thread.get_executor()),
                                                        net::redirect_error(use_awaitable, ec));
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: let connections end before trying on.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    gateway.sessions.open.fetch_add(1);
    ThreadSessions& mine = gateway.sessions.by_thread[next];
    bool wake = false;
    {
      std::lock_guard lock(mine.mutex);
      mine.arrived.push_back(std::move(socket));
      wake = !std::exchange(mine.wake_sent, true);
    }
    if (wake) net::post(thread, [&gateway, next] { TakeArrived(gateway, next); });
  }
}

// Gives back the memory of sessions that have ended in numbers, once they
// have stopped ending (a trim takes a few milliseconds of this thread).
net::awaitable<void> ReturnFreedMemory(Gateway& gateway) {
  net::steady_timer tick(co_await net::this_coro::executor);
  while (!gateway.stopping.load()) {
    tick.expires_after(kFreedMemoryCheck);
    beast::error_code ec;
    co_await tick.async_wait(net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    gateway.sessions.freed_memory.Tick();
  }
}

// Opens the listener; on failure says why on standard error.
bool Listen(tcp::acceptor& acceptor, const GatewayOptions& options, std::string& shown) {
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (options.listen_host.empty()) {
    endpoints.emplace_back(tcp::v6(), options.listen_port);
    endpoints.emplace_back(tcp::v4(), options.listen_port);
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(options.listen_host, std::to_string(options.listen_port),
                                    tcp::resolver::passive, ec);
    if (ec) {
      std::cerr << "velmorin-web: cannot resolve " << options.listen_host << ": " << ec.message()
                << "\n";
      return false;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& endpoint : endpoints) {
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && options.listen_host.empty()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) {
      const bool v6 = endpoint.address().is_v6();
      shown = options.listen_host.empty() ? "*"
                                          : (v6 ? "[" + endpoint.address().to_string() + "]"
                                                : endpoint.address().to_string());
      shown += ":" + std::to_string(acceptor.local_endpoint().port());
      return true;
    }
  }
  std::cerr << "velmorin-web: cannot listen on port " << options.listen_port << ": " << ec.message()
            << "\n";
  return false;
}

// The stop: no new connections or requests; streams end after their current
// write and answered requests after their answer; what is left after the
// grace is cut, and the io_context ends once everything has gone or the cut
// has had its time.
net::awaitable<void> Stop(net::io_context& io, Gateway& gateway, tcp::acceptor& acceptor) {
  beast::error_code ec;
  gateway.stopping = true;
  gateway.upstream.StopPolling();
  if (gateway.redis_source != nullptr) gateway.redis_source->StopPolling();
  acceptor.close(ec);
  // Cuts the sessions of every I/O thread, or only those waiting for a
  // request, on their threads.
  const auto cancel = [&gateway](bool reading_only) {
    for (std::size_t i = 0; i < gateway.hub.io_threads(); ++i) {
      net::post(gateway.hub.thread_context(i), [&gateway, i, reading_only] {
        for (SessionEntry* entry : gateway.sessions.by_thread[i].open) {
          if (entry->reading || !reading_only) entry->stream.cancel();
        }
      });
    }
  };
  cancel(true);
  gateway.hub.CloseAll();
  net::steady_timer pause(io);
  const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
  const auto open = [&gateway] {
    return gateway.sessions.open.load() > 0 || gateway.hub.streams() > 0;
  };
  while (open() && std::chrono::steady_clock::now() < grace_end) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
  }
  gateway.hub.AbortAll();
  cancel(false);
  const auto cut_end = std::chrono::steady_clock::now() + kStopCut;
  while (open() && std::chrono::steady_clock::now() < cut_end) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
  }
  io.stop();
}

}  // namespace

int RunGateway(const GatewayOptions& options) {
  // The hub's I/O threads end with the run (Shutdown); then the io_context,
  // whose pending work may hold sessions of those threads waiting for it;
  // then the hub, with the sessions still pending on its threads, which leave
  // the session sets, made before the hub so that they outlive it.
  auto io = std::make_unique<net::io_context>(1);
  GatewayMetrics metrics;
  EventStreamLimits limits;
  limits.keep_alive = options.keep_alive;
  // The connections and the event streams are served on one I/O thread per
  // core.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  Sessions sessions(threads);
  EventHub hub(*io, limits, &metrics, threads);
  UpstreamLog log(hub, options.redis_source ? options.redis_source->ToString() : std::string());
  HistoryMirror mirror(&log);
  // With a Redis source, the history comes from the stream and the chat
  // server is only posted to; the metrics of the upstream follow the source.
  const bool from_redis = options.redis_source.has_value();
  ChatUpstream upstream(options.server, mirror, UpstreamTiming{}, from_redis ? nullptr : &metrics,
                        from_redis ? UpstreamRole::kPostsOnly : UpstreamRole::kHistoryAndPosts);
  std::unique_ptr<RedisHistorySource> redis_source;
  if (from_redis) {
    redis_source = std::make_unique<RedisHistorySource>(*options.redis_source, mirror,
                                                        RedisSourceTiming{}, &metrics);
  }
  Gateway gateway{*io, hub, upstream, metrics, sessions};
  gateway.redis_source = redis_source.get();
  {
    tcp::acceptor acceptor(*io);
    std::string shown;
    if (!Listen(acceptor, options, shown)) return 1;

    net::signal_set signals(*io, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code& ec, int) {
      if (!ec) net::co_spawn(*io, Stop(*io, gateway, acceptor), net::detached);
    });

    net::co_spawn(*io, Accept(gateway, acceptor), net::detached);
    net::co_spawn(*io, ReturnFreedMemory(gateway), net::detached);
    upstream.Start();
    if (redis_source != nullptr) redis_source->Start();
    std::cout << "velmorin-web: serving http://" << shown << "/ for the chat server "
              << options.server.ToString() << std::endl;
    io->run();
    if (redis_source != nullptr) redis_source->Stop();
    upstream.Stop();
    hub.Shutdown();
    // Connections accepted that no session took up: closed while their I/O
    // thread's context is still there.
    for (ThreadSessions& thread : sessions.by_thread) thread.arrived.clear();
  }
  io.reset();
  return 0;
}

}  // namespace velmorin::web
