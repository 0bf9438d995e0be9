/*
 * Splits the text a user types into host and port, and writes the pair back with brackets where a
 * host's own colons would hide the port. ParseServerAddress checks the port's range but not
 * whether the host is a real name or address. BracketedPortHint is a separate path for text that
 * parsing takes as a bare IPv6 address.
 */
#include "client/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace velmorin::client {

namespace {

Result<ServerAddress> Invalid(std::string_view text, std::string_view why) {
  std::string message = "invalid server address \"";
  message.append(text).append("\": ").append(why);
  return {Failure::kConnection, Error::Text(std::move(message))};
}

// from_chars takes no sign or blank, an empty text fails, and `at != end` refuses leftovers such
// as "80x". `port` is written on success only.
bool ParsePort(std::string_view digits, std::uint16_t& port) {
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || at != end || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string ServerAddress::ToString() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out = v6 ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

Result<ServerAddress> ParseServerAddress(std::string_view text) {
  ServerAddress address;
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Invalid(text, "missing ']'");
    address.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid(text, "expected ':' after ']'");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t first = text.find(':');
    // Exactly one colon splits host from port; with more, as in "::1", the whole text is the host
    // and the default port stays. "localhost:" counts as having a port and is refused for its
    // empty digits.
    if (first != std::string_view::npos && text.find(':', first + 1) == std::string_view::npos) {
      address.host = std::string(text.substr(0, first));
      port_text = text.substr(first + 1);
      has_port = true;
    } else {
      address.host = std::string(text);  // a name, IPv4, or a bare IPv6 address
    }
  }
  if (address.host.empty()) return Invalid(text, "missing host");
  if (has_port && !ParsePort(port_text, address.port)) {
    return Invalid(text, "the port must be a number from 1 to 65535");
  }
  return address;
}

std::string BracketedPortHint(std::string_view text) {
  if (text.empty() || text.front() == '[') return {};
  const std::size_t last = text.rfind(':');
  if (last == std::string_view::npos || text.find(':') == last) return {};  // not bare IPv6
  std::uint16_t port = 0;
  const std::string_view host = text.substr(0, last);
  in6_addr parsed{};
  // "::1" gets no hint: cut at its last colon it leaves the host ":", which inet_pton refuses.
  if (!ParsePort(text.substr(last + 1), port) ||
      ::inet_pton(AF_INET6, std::string(host).c_str(), &parsed) != 1) {
    return {};
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace velmorin::client
