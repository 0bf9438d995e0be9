/*
 * Splits the text at its last colon into host and port, checks each part, and fills the result
 * only when both pass; each refusal sets why first.
 */
#include "web/listen_address.h"

#include <charconv>

namespace velmorin::web {

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* why) {
  ListenAddress address;
  const std::size_t colon = text.rfind(':');
  const bool bare_port = colon == std::string_view::npos && !text.empty() &&
                         text.find_first_not_of("0123456789") == std::string_view::npos;
  if (colon == std::string_view::npos && !bare_port) {
    *why = "expected [HOST]:PORT or PORT";
    return std::nullopt;
  }
  // "[::1]:8081" splits into "[::1]" and "8081".
  std::string_view host = bare_port ? std::string_view() : text.substr(0, colon);
  const std::string_view port = bare_port ? text : text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port was split inside the brackets, leaving "[:", and is refused here, as
    // is "[]".
    if (host.size() < 3 || host.back() != ']') {
      *why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    *why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    return std::nullopt;
  }
  unsigned value = 0;
  auto [at, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or blank and flags overflow; the check on at refuses trailing text
  // such as "80x".
  if (port.empty() || ec != std::errc() || at != port.data() + port.size() || value == 0 ||
      value > 65535) {
    *why = "the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  address.host = std::string(host);
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

}  // namespace velmorin::web
