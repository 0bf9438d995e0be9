#include "web/redis_source_address.h"

#include "relay/redis_address.h"
#include "relay/redis_history_stream.h"

namespace velmorin::web {

namespace {

client::Result<RedisSourceAddress> Invalid(std::string_view text, std::string_view why) {
  std::string message = "invalid history source \"";
  message.append(text).append("\": ").append(why);
  return {client::Failure::kConnection, Error::Text(std::move(message))};
}

constexpr std::string_view kScheme = "redis://";

}  // namespace

std::string RedisSourceAddress::ToString() const {
  return std::string(kScheme) + redis.ToString() + "/" + key;
}

client::Result<RedisSourceAddress> ParseRedisSource(std::string_view text) {
  if (!text.starts_with(kScheme)) return Invalid(text, "it must begin with redis://");
  std::string_view rest = text.substr(kScheme.size());
  RedisSourceAddress source;
  source.key = std::string(relay::kDefaultStreamKey);
  // The key follows the first '/' after the host (an IPv6 address in
  // brackets holds no '/').
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    source.key = std::string(rest.substr(slash + 1));
    rest = rest.substr(0, slash);
    if (source.key.empty()) return Invalid(text, "the stream's key after '/' is empty");
  }
  auto address = relay::ParseRedisAddress(rest);
  if (!address) return Invalid(text, address.error().text());
  source.redis = address.value();
  return source;
}

}  // namespace velmorin::web
