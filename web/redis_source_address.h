// The gateway's --source option for a history read from a Redis stream:
// redis://HOST[:PORT][/KEY], the port 6379 and the key velmorin:history
// when left out (the relay's defaults). HOST is a name, an IPv4 address or
// an IPv6 address in brackets. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "client/call_result.h"
#include "client/server_address.h"

namespace velmorin::web {

struct RedisSourceAddress {
  client::ServerAddress redis;
  std::string key;

  // redis://HOST:PORT/KEY, in full.
  std::string ToString() const;
};

// The address, or an error whose text says what is wrong with `text`.
client::Result<RedisSourceAddress> ParseRedisSource(std::string_view text);

}  // namespace velmorin::web
