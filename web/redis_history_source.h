// The gateway's history read from a Redis stream that relays fill
// (relay/history_relay.h): the entries of the stream's last epoch, E-1,
// E-2, ..., are the chat server's messages 0, 1, ... of that server's life.
//
// Each epoch opens with an entry E-0 that holds no message, written as soon
// as a relay sees a new chat server: the gateway replaces its history with
// the empty one then, as when it polls a restarted server itself.
//
// A thread of its own reads the last epoch from its start into the mirror,
// then blocks for what follows the last entry read (XREAD BLOCK). An entry
// of another epoch is a replaced history: the new epoch is read from its
// start and replaces the mirror's (every event stream then sends a resync and
// starts again from index 0), so event ids stay indices within the epoch and
// a viewer resumes on any gateway reading the same stream. A connection that
// fails is made again after a pause that doubles up to a limit; on a new
// connection the gateway goes on from what it holds when the stream still
// holds it (its last message in place), and reads the epoch again otherwise
// (a replica that took a new stream, say).
//
// Between reads, at most every lag interval, it asks for the stream's last
// entry: how far the mirror is behind it (the lag) and whether the stream
// was replaced under it (its last entry now before the one read last).
//
// It writes the mirror and its status from its thread only, and tells the
// metrics of connections, losses and answers as the chat server's upstream
// does, so that /healthz and the upstream gauges follow it. Report() may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/history_stream.h"
#include "relay/redis_connection.h"
#include "web/gateway_metrics.h"
#include "web/history_mirror.h"
#include "web/history_source.h"
#include "web/redis_source_address.h"
#include "web/source_health.h"

namespace velmorin::web {

struct RedisSourceTiming {
  std::chrono::milliseconds block{1'000};  // one XREAD's wait
  std::chrono::milliseconds lag_interval{250};
  std::chrono::milliseconds call_timeout{5'000};  // beyond the block
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{3'000};
};

// Entries read at a time, when loading an epoch and when following it.
inline constexpr std::size_t kSourceReadCount = 1000;

class RedisHistorySource final : public HistorySource, public SourceReporter {
 public:
  RedisHistorySource(RedisSourceAddress address, HistoryMirror& mirror,
                     RedisSourceTiming timing = {}, GatewayMetrics* metrics = nullptr);
  ~RedisHistorySource() override;  // Stop()
  RedisHistorySource(const RedisHistorySource&) = delete;
  RedisHistorySource& operator=(const RedisHistorySource&) = delete;

  void Start() override;
  void StopPolling() override;
  void Stop() override;

  const RedisSourceAddress& address() const { return address_; }
  // Any thread: reachable, the epoch read (0: none yet, or an empty stream),
  // the lag in entries.
  SourceHealth Report() const override;

 private:
  void Run();
  bool Connect();
  // Reads the stream's last epoch: what follows the mirror, or the whole
  // epoch as a new history.
  bool Load();
  // Reads `epoch` from the entry after `after_seq` on into the mirror: a
  // replacement when `replace`, else an append.
  bool ReadEpoch(std::uint64_t epoch, std::uint64_t after_seq, bool replace);
  // One blocking read of what follows the last entry read.
  bool Follow();
  // The stream's last entry: the lag, and whether the stream was replaced.
  bool CheckLast();
  // The lag from the last entry seen at the last check.
  void UpdateLag();
  bool Failed(const Error& error);
  void SetOnline(bool online, const std::string& why);
  bool stopping();

  const RedisSourceAddress address_;
  HistoryMirror& mirror_;
  const RedisSourceTiming timing_;
  GatewayMetrics* const metrics_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;

  std::atomic<bool> reachable_{false};
  std::atomic<std::uint64_t> status_epoch_{0};
  std::atomic<std::uint64_t> lag_{0};

  // The source's thread only.
  std::unique_ptr<relay::RedisConnection> redis_;
  bool loaded_ = false;             // the mirror holds the stream's last epoch up to last_read_
  relay::StreamEntryId last_read_;  // the last entry in the mirror (0-0: none)
  relay::StreamEntryId last_top_;   // the stream's last entry at the last check
  std::chrono::steady_clock::time_point next_check_{};
  bool online_ = false;
  bool status_known_ = false;
  std::string down_;  // the last failure told
  std::thread thread_;
};

}  // namespace velmorin::web
