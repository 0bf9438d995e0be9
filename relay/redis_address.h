// Where a Redis server listens: HOST[:PORT] as the chat server's addresses
// are written (client/server_address.h), with Redis's own port when none is
// given.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/server_address.h"

namespace velmorin::relay {

inline constexpr std::uint16_t kDefaultRedisPort = 6379;
inline constexpr std::string_view kDefaultRedis = "localhost:6379";

client::Result<client::ServerAddress> ParseRedisAddress(std::string_view text);

}  // namespace velmorin::relay
