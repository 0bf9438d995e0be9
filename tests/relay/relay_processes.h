// What the relay's end-to-end tests start in their private network: Debian's
// redis-server (a primary, or a replica of one) with a folder of its own,
// and velmorin-relay, each with its output read as it comes and killed when
// its object goes; and a reader of the whole stream.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/redis_connection.h"
#include "relay/redis_history_stream.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/deadline.h"

namespace velmorin::relay::testing {

using e2e::Deadline;

inline constexpr auto kPatience = std::chrono::seconds(60);
inline Deadline Patience() { return std::chrono::steady_clock::now() + kPatience; }

inline client::ServerAddress Local(std::uint16_t port) { return {"127.0.0.1", port}; }

// A program started with its standard output and error read by the test.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    if (!e2e::MakePipe(out, &error_) || !e2e::MakePipe(err, &error_)) return;
    auto pid = e2e::Spawn(argv, e2e::kClosed, out[1], err[1], &error_);
    ::close(out[1]);
    ::close(err[1]);
    output_.Read(out[0], e2e::ChildOutput::kStdout);
    output_.Read(err[0], e2e::ChildOutput::kStderr);
    if (pid) pid_ = *pid;
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // Ends it with `signal` and waits for its end.
  void Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    e2e::AwaitEnd(pid_, Patience());
    pid_ = -1;
  }
  // Waits for its end and for its output to be read: its exit status, or
  // nothing when it was killed or did not end in time.
  std::optional<int> AwaitExit() {
    if (pid_ <= 0) return std::nullopt;
    const auto status = e2e::AwaitEnd(pid_, Patience());
    if (status) pid_ = -1;
    output_.AwaitDrained(Patience());
    return e2e::ExitStatus(status);
  }
  std::string Output() {
    return output_.Text(e2e::ChildOutput::kStdout) + output_.Text(e2e::ChildOutput::kStderr);
  }
  std::string Stdout() { return output_.Text(e2e::ChildOutput::kStdout); }
  std::string Errors() { return output_.Text(e2e::ChildOutput::kStderr); }

 private:
  pid_t pid_ = -1;
  std::string error_;
  e2e::ChildOutput output_;  // destroyed after the child has been killed
};

// redis-server on 127.0.0.1:`port`, with the primary's or the replica's
// configuration of deploy/redis as shipped, and a folder of its own in place
// of the one the configuration names.
inline std::string DeployedRedisConfig(const std::string& name) {
  return std::string(VELMORIN_SOURCE_DIR) + "/deploy/redis/" + name;
}

class RedisProcess {
 public:
  // A primary; `extra` are more arguments of redis-server.
  explicit RedisProcess(std::uint16_t port, std::vector<std::string> extra = {})
      : RedisProcess(port, DeployedRedisConfig("primary.conf"), std::move(extra)) {}
  // A replica of the primary at 127.0.0.1:`primary_port`.
  static std::unique_ptr<RedisProcess> Replica(std::uint16_t port, std::uint16_t primary_port) {
    return std::make_unique<RedisProcess>(
        port, DeployedRedisConfig("replica.conf"),
        std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(primary_port)});
  }

  RedisProcess(std::uint16_t port, const std::string& config, std::vector<std::string> extra)
      : port_(port) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmorin-redis-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    std::vector<std::string> argv = {
        VELMORIN_REDIS_SERVER, config,  "--port", std::to_string(port), "--bind",
        "127.0.0.1",           "--dir", dir_,     "--daemonize",        "no"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
  }
  ~RedisProcess() {
    child_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  Child& child() { return *child_; }
  std::uint16_t port() const { return port_; }

  // Waits until it answers PING (a replica: until its link to the primary
  // is up, when `replica`).
  bool AwaitReady(bool replica = false) {
    return e2e::PollUntil(
        Patience(),
        [&] {
          std::unique_ptr<RedisConnection> connection;
          if (RedisConnection::Connect(Local(port_), std::chrono::seconds(5), connection)) {
            return false;
          }
          RedisReply reply;
          if (!replica) {
            return !connection->Run({"PING"}, reply) && reply->type == REDIS_REPLY_STATUS;
          }
          if (connection->Run({"INFO", "replication"}, reply) ||
              reply->type != REDIS_REPLY_STRING) {
            return false;
          }
          return std::string(ReplyText(*reply)).find("master_link_status:up") != std::string::npos;
        },
        std::chrono::milliseconds(20));
  }

 private:
  std::uint16_t port_;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// Every entry of the stream `key`, in order; empty when Redis cannot be read.
inline std::vector<StreamEntry> ReadStream(
    std::uint16_t port, const std::string& key = std::string(kDefaultStreamKey)) {
  std::unique_ptr<RedisConnection> connection;
  if (RedisConnection::Connect(Local(port), std::chrono::seconds(5), connection)) return {};
  RedisReply reply;
  if (connection->Run({"XRANGE", key, "-", "+"}, reply)) return {};
  std::vector<StreamEntry> entries;
  if (ReadStreamEntries(*reply, "XRANGE", entries)) return {};
  return entries;
}

// velmorin-relay against the chat server on port 8080 and Redis on `port`.
inline std::unique_ptr<Child> StartRelay(std::uint16_t redis_port,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {VELMORIN_RELAY_BINARY, "--server", "127.0.0.1:8080", "--redis",
                                   "127.0.0.1:" + std::to_string(redis_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(argv);
}

}  // namespace velmorin::relay::testing
