/*
 * Keeps one hiredis context and turns argument vectors into owned replies. Connect is the only way
 * to obtain an object, since the constructor is private. Run is RunAll with a single command, and
 * RunAll queues every command before it reads the first reply. A failed read or timeout change
 * goes through Broke, which sets the flag that makes later RunAll calls fail at once.
 */
#include "relay/redis_connection.h"

#include <sys/time.h>

#include <utility>

namespace velmorin::relay {

namespace {

// Splits the time into whole seconds and leftover microseconds: 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

void AppendArgv(redisContext* context, const RedisCommand& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  for (const std::string& arg : command) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // hiredis formats the command into the context's output buffer here, so the pointers need to
  // last only for this call; nothing is sent yet.
  redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

}  // namespace

Error RedisConnection::Connect(const client::ServerAddress& address,
                               std::chrono::milliseconds timeout,
                               std::unique_ptr<RedisConnection>& connection) {
  connection.reset();
  redisContext* context =
      redisConnectWithTimeout(address.host.c_str(), address.port, ToTimeval(timeout));
  const std::string prefix = "cannot connect to Redis at " + address.ToString() + ": ";
  if (context == nullptr) return Error::Text(prefix + "out of memory");
  // A failed connect still yields a context. It holds the error text, so the text is copied before
  // the context is freed.
  if (context->err != 0) {
    Error e = Error::Text(prefix + context->errstr);
    redisFree(context);
    return e;
  }
  if (redisSetTimeout(context, ToTimeval(timeout)) != REDIS_OK) {
    Error e = Error::Text(prefix + "cannot set its timeout");
    redisFree(context);
    return e;
  }
  redisEnableKeepAlive(context);
  connection.reset(new RedisConnection(context, address));
  return {};
}

RedisConnection::~RedisConnection() { redisFree(context_); }

Error RedisConnection::Broke(std::string_view doing) {
  broken_ = true;
  std::string why = context_->err != 0 ? context_->errstr : "connection failed";
  return Error::Text("Redis at " + address_.ToString() + " failed " + std::string(doing) + ": " +
                     why);
}

Error RedisConnection::Run(const RedisCommand& command, RedisReply& reply) {
  std::vector<RedisReply> replies;
  std::vector<RedisCommand> one{command};
  if (Error e = RunAll(one, replies)) return e;
  reply = std::move(replies.front());
  return {};
}

Error RedisConnection::RunAll(const std::vector<RedisCommand>& commands,
                              std::vector<RedisReply>& replies) {
  replies.clear();
  if (broken_) return Error::Text("Redis at " + address_.ToString() + ": connection broken");
  for (const RedisCommand& command : commands) AppendArgv(context_, command);
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The first call also sends the queued commands. Leaving early can strand replies that a later
    // command would take for its own, which is why Broke bars further use.
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
      return Broke(commands[i].empty() ? "" : "in " + commands[i].front());
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return {};
}

Error RedisConnection::SetTimeout(std::chrono::milliseconds timeout) {
  if (redisSetTimeout(context_, ToTimeval(timeout)) != REDIS_OK) return Broke("to set a timeout");
  return {};
}

}  // namespace velmorin::relay
