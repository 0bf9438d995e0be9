#include "relay/redis_address.h"

namespace velmorin::relay {

namespace {

// Whether `text` names a port: "[v6]:port" or "host:port" (one colon); a
// bare IPv6 address has more than one colon and no brackets.
bool NamesPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    return close != std::string_view::npos && close + 1 < text.size();
  }
  const std::size_t first = text.find(':');
  return first != std::string_view::npos && text.find(':', first + 1) == std::string_view::npos;
}

}  // namespace

client::Result<client::ServerAddress> ParseRedisAddress(std::string_view text) {
  auto address = client::ParseServerAddress(text);
  if (address.ok() && !NamesPort(text)) address->port = kDefaultRedisPort;
  return address;
}

}  // namespace velmorin::relay
