#include "web/http_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <string>

#include "web/gzip_encoding.h"
#include "web/http_headers.h"
#include "web/json_api.h"

namespace velmorin::web {

namespace {

constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::uint32_t kMaxHeader = 16u << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(60);  // idle or slow requests
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kLinger = std::chrono::seconds(5);  // reading what follows a refused body
constexpr std::size_t kLingerBytes = 4u << 20;

// Posts are counted by their answer's status, refused ones included.
bool IsPostOfMessage(http::verb method, std::string_view target) {
  return method == http::verb::post && SplitTarget(target).path == "/api/messages";
}

bool CaseInsensitiveEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A JSON answer gzip-encoded when the request allows it (on the thread of
// the request's connection, not the gateway's). Should the encoder fail the
// answer goes as it is.
void EncodeJson(const Request& req, Response& res) {
  if (!View(res[http::field::content_type]).starts_with("application/json")) return;
  res.set(http::field::vary, "Accept-Encoding");
  if (!AcceptsGzip(View(req[http::field::accept_encoding]))) return;
  std::string encoded;
  if (GzipEncode(res.body(), GzipEffort::kFast, encoded)) return;
  res.set(http::field::content_encoding, "gzip");
  res.body() = std::move(encoded);
}

Response MethodNotAllowed(unsigned version, const std::string& allow) {
  Response res = ErrorResponse(http::status::method_not_allowed, version, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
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

// The answer of a routed request, from its handler on the thread its route
// names.
net::awaitable<Answer> Route(SessionServices& services, const Request& req,
                             const RequestTarget& target) {
  const Routes::Match match = services.routes.Find(target.path, req.method());
  if (match.route == nullptr) {
    if (match.path_known) co_return Answer{MethodNotAllowed(req.version(), match.allow), {}};
    co_return Answer{ErrorResponse(http::status::not_found, req.version(), "not found"), {}};
  }
  if (match.route->runs_on == RunsOn::kGateway) {
    co_return co_await net::co_spawn(services.gateway_io, match.route->handler(req, target),
                                     use_awaitable);
  }
  co_return co_await match.route->handler(req, target);
}

}  // namespace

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

net::awaitable<void> ServeConnection(SessionServices& services, tcp::socket socket,
                                     std::size_t thread) {
  beast::tcp_stream stream(std::move(socket));
  SessionEntry entry{stream};
  // The session leaves its thread's registry on that thread or, when the run
  // ends with the session pending, on the thread that ends the run.
  struct Leave {
    IoThreads& threads;
    std::size_t thread;
    SessionEntry* entry;
    ~Leave() { threads.Leave(thread, entry); }
  } leave{services.threads, thread, &entry};
  services.threads.Enter(thread, &entry);

  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!services.stopping.load()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    stream.expires_after(kRequestTimeout);
    entry.reading = true;
    co_await http::async_read_header(stream, buffer, parser,
                                     net::redirect_error(use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      // A client that waits to be told to send its body is told at once.
      const auto& head = parser.get();
      if (head.version() >= 11 &&
          CaseInsensitiveEqual(View(head[http::field::expect]), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                                  net::redirect_error(use_awaitable, ec));
      }
      if (!ec) {
        co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
      }
    }
    entry.reading = false;
    if (ec == http::error::body_limit) {
      const auto& head = parser.get();
      if (IsPostOfMessage(head.method(), View(head.target()))) services.metrics.PostAnswered(413);
      co_await RefuseAndLinger(stream,
                               ErrorResponse(http::status::payload_too_large, head.version(),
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
    const RequestTarget target = SplitTarget(View(req.target()));
    const bool head = req.method() == http::verb::head;
    Answer answer = co_await Route(services, req, target);
    if (answer.stream && !head) {
      // The stream goes on on this thread, in this socket; this session ends.
      co_await services.hub.Serve(stream, req.version(), *answer.stream);
      co_return;
    }
    Response& res = answer.response;
    if (answer.stream) {
      // HEAD of an event stream: its header, and the connection ends.
      res = Response{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/event-stream; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      SetApiHeaders(res);
      res.keep_alive(false);
    }
    if (IsPostOfMessage(req.method(), View(req.target()))) {
      services.metrics.PostAnswered(res.result_int());
    }
    EncodeJson(req, res);
    res.keep_alive(res.keep_alive() && req.keep_alive() && !services.stopping.load());
    if (!answer.stream) res.prepare_payload();
    // HEAD: the header GET would have, Content-Length included, no body.
    if (head) res.body().clear();
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace velmorin::web
