// The load tool's driver: opens N connections, keeps up to `pipeline` calls
// in flight on each (or calls at a fixed rate on each), and measures calls,
// reply bytes and latencies until a duration has passed or a number of calls
// has been made.
//
// Each worker thread owns a share of the connections and one epoll set;
// sockets are non-blocking and every readable socket is read once per wake
// into a buffer that is passed over as it is parsed, so replies of any size
// cost one copy out of the kernel and nothing more.
//
// Bounds: a run ends at its duration or call count; after that, calls still
// in flight get `drain` to finish before the connections are closed. A
// connection the server closes, or bytes that do not follow the protocol,
// end that connection and count as errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/load/latency_histogram.h"
#include "bench/load/load_protocols.h"

namespace velmorin::bench {

struct RunOptions {
  Protocol protocol = Protocol::kVelmorin;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  int connections = 1;
  int pipeline = 1;  // calls in flight per connection
  // Calls per second per connection (paced), 0 for none: each connection
  // then calls again as soon as it is answered. Paced connections start at
  // times spread evenly over one period, and a call that is due while the
  // connection still has `pipeline` calls in flight is skipped.
  double rate = 0;
  int threads = 1;
  std::chrono::duration<double> duration{0};  // used when calls == 0
  std::uint64_t calls = 0;                    // total calls; 0: use duration
  std::uint64_t calls_per_connection = 0;     // when set: exactly so many each
  double send_share = 0;                      // fraction of kSend calls (rest kGet)
  bool fill = false;                          // every call is a kFill
  Workload workload;
  std::chrono::duration<double> drain{10};
  // Called once every connection is open and every call has ended, before
  // the connections are closed (to look at the server while they are open).
  std::function<void()> before_close;
};

// Counters that a progress line may read while the run goes on.
struct LiveCounters {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> reply_bytes{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> running{false};
};

struct RunResult {
  std::uint64_t calls = 0;         // completed within the measured window
  std::uint64_t errors = 0;        // error replies, broken connections
  std::uint64_t reply_bytes = 0;   // bytes received within the window
  double seconds = 0;              // length of the measured window
  std::uint64_t last_history = 0;  // history length seen in the last reply
  int connected = 0;
  std::string failure;  // set when connections could not be opened
  LatencyHistogram latency;
};

RunResult RunLoad(const RunOptions& options, LiveCounters& live);

// Sends DEL of `key` to a Redis server and waits for its answer.
bool ResetRedisKey(const std::string& host, std::uint16_t port, const std::string& key,
                   std::string* why);

}  // namespace velmorin::bench
