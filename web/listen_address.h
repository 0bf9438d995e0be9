// The gateway's --listen value, "[HOST]:PORT" or "PORT": an empty host
// (":8081") or a bare port ("8081") means every local address; a host is a
// name, an IPv4 address or an IPv6 address in brackets. The port is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin::web {

struct ListenAddress {
  std::string host;  // empty: every address
  std::uint16_t port = 0;
};

// The address, or nothing with `why` set.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* why);

}  // namespace velmorin::web
