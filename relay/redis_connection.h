// One blocking connection to a Redis server, through hiredis.
//
// Commands are sent as argument vectors (every argument binary-safe), one at
// a time or many in one round trip (pipelined). Every wait is bounded by the
// connection's timeout. A reply that Redis sends as an error is a reply, not
// a failure here: the caller decides what it means; a failure is a
// connection that cannot be made, broke or timed out, after which the
// connection is unusable (broken()) and is to be made again.
//
// Thread safety: none; one owner at a time.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/server_address.h"
#include "codec/error.h"

namespace velmorin::relay {

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

using RedisCommand = std::vector<std::string>;

// A reply's text (string, status or error), as a view into the reply.
inline std::string_view ReplyText(const redisReply& reply) { return {reply.str, reply.len}; }

class RedisConnection {
 public:
  // Connects within `timeout`, which then bounds every later wait; fails with
  // "cannot connect to Redis at HOST:PORT: ...".
  static Error Connect(const client::ServerAddress& address, std::chrono::milliseconds timeout,
                       std::unique_ptr<RedisConnection>& connection);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends `command` and reads its reply.
  Error Run(const RedisCommand& command, RedisReply& reply);
  // Sends every command at once and reads their replies, in order. On a
  // failure, `replies` holds those read before it.
  Error RunAll(const std::vector<RedisCommand>& commands, std::vector<RedisReply>& replies);

  // The bound on each later wait (a blocking read asks for more than its
  // block time).
  Error SetTimeout(std::chrono::milliseconds timeout);

  bool broken() const { return broken_; }
  const client::ServerAddress& address() const { return address_; }

 private:
  RedisConnection(redisContext* context, client::ServerAddress address)
      : context_(context), address_(std::move(address)) {}
  Error Broke(std::string_view doing);

  redisContext* context_;
  client::ServerAddress address_;
  bool broken_ = false;
};

}  // namespace velmorin::relay
