// The names the gateway's HTTP files share: Boost's Asio and Beast under
// short names, the request and answer types, and a view of Beast's strings.
// Included only by the gateway's HTTP files (never beside the standalone
// Asio of the rest of the project).
#pragma once

#include <utility>  // before boost/asio/awaitable.hpp with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

namespace velmorin::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr auto use_awaitable = net::use_awaitable;

inline std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace velmorin::web
