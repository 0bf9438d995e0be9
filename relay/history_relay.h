// The relay: follows the chat server's history and appends every message
// to the Redis stream once, in order, as entry E-(I+1) of the epoch E it is
// in (see epoch_decision.h), so that any number of readers of the stream
// (and of its replicas) see the history without asking the chat server.
//
// It polls the server's history at most once per poll interval, reading
// each reply from the first message it has not yet appended on (the tail),
// and appends what is new in one round trip. Before anything is appended,
// and again whenever the tail does not continue what it appended (the server
// is a new process) or Redis was lost (it may have lost the stream), it reads
// the whole history and decides the epoch.
// The server is asked only while Redis is reachable, so a relay that cannot
// append holds no backlog: it reads from where it stopped once Redis is
// back. A connection that fails is dropped and made again after a pause
// that doubles up to a limit (backoff).
//
// Any number of relays may run at once against one stream: an append that
// another relay has made already is refused by Redis (an identifier must be
// above the stream's last) and passes as present, so each message is in the
// stream once whichever relay wrote it.
//
// One thread: Run blocks until Stop, which may be called from any thread.
// State changes (connected, lost, epoch chosen, progress on a backlog) are
// told to the log, one line each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_client.h"
#include "client/server_address.h"
#include "relay/redis_connection.h"
#include "shared/message.h"

namespace velmorin::relay {

struct RelayTiming {
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds call_timeout{5'000};
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{3'000};
};

struct RelayOptions {
  client::ServerAddress server;
  client::ServerAddress redis;
  std::string key;
  RelayTiming timing;
};

// A batch this long or longer is told to the log when appended.
inline constexpr std::size_t kLoggedBatch = 1000;

class HistoryRelay {
 public:
  using Log = std::function<void(std::string_view line)>;

  HistoryRelay(RelayOptions options, Log log);
  HistoryRelay(const HistoryRelay&) = delete;
  HistoryRelay& operator=(const HistoryRelay&) = delete;

  void Run();
  void Stop();

 private:
  // One pass: connect what is missing, read the history, append. False when
  // a connection failed (the next pass waits for the backoff).
  bool Pass();
  bool ConnectServer();
  bool ConnectRedis();
  // Reads the whole history and decides the epoch; appends from its start.
  bool Decide();
  // Reads the tail from the first message not yet appended and appends it.
  bool Follow();
  // Appends `messages` (the history's from index next_ on).
  bool AppendNew(const std::vector<shared::Message>& messages);
  void DropServer(const std::string& why);
  void DropRedis(const std::string& why);
  // Waits until `until` or Stop; false when stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  void Tell(const std::string& line) { log_(line); }

  const RelayOptions options_;
  const Log log_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;

  // Run's thread only.
  std::unique_ptr<client::CallClient> server_;
  std::unique_ptr<RedisConnection> redis_;
  // Why the server (Redis) was last lost, told once while it repeats, and
  // whether its connection since has been told.
  std::string server_down_;
  std::string redis_down_;
  bool server_told_ = false;
  bool redis_told_ = false;
  bool decided_ = false;
  std::uint64_t epoch_ = 0;            // the epoch appended to, once decided
  std::uint64_t ended_epoch_ = 0;      // the epoch seen ended, until the next decision
  std::size_t next_ = 0;               // the index of the first message not yet appended
  std::vector<shared::Message> held_;  // the message at next_ - 1, when next_ > 0
  std::chrono::milliseconds backoff_;
};

}  // namespace velmorin::relay
