// What the gateway counts for its operators, and its health: the counters
// the HTTP side and the upstream thread raise, rendered on request as the
// text of GET /metrics, and the judgement behind GET /healthz.
//
// Thread safety: every member may be used from any thread. Counters are
// atomic; the round-trip histogram and the posts by status take a short lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "web/source_health.h"

namespace velmorin::web {

class GatewayMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  // A mirror whose last answer from the server is older than this is not
  // current (the server may hang without closing the connection).
  static constexpr std::chrono::seconds kStaleAfter{3};

  // The HTTP side.
  void EventsSent(std::size_t count) { events_sent_ += count; }
  void StreamDropped() { ++streams_dropped_; }
  void PostAnswered(unsigned status);
  // A post handed to the chat server, and its return (answered or failed).
  void PostForwarded() { ++posts_in_flight_; }
  void PostReturned() { --posts_in_flight_; }

  // The upstream thread.
  void UpstreamConnected();  // every connection made; all but the first are reconnects
  void UpstreamLost() { upstream_up_ = false; }
  // A call the server answered, with how long it took.
  void UpstreamAnswered(Clock::duration round_trip);

  // Whether the upstream is connected and has answered within kStaleAfter.
  bool UpstreamCurrent(Clock::time_point now = Clock::now()) const;
  // How long ago the server last answered, in seconds; negative when never.
  double SecondsSinceAnswer(Clock::time_point now = Clock::now()) const;

  // A history source other than the chat server, whose report /healthz and
  // /metrics add (null: none). Set before the gateway runs; outlives it.
  void SetSourceReporter(const SourceReporter* reporter) { source_reporter_ = reporter; }
  const SourceReporter* source_reporter() const { return source_reporter_.load(); }

  // The exposition text, with the gauges only the HTTP side knows.
  std::string Render(std::size_t open_streams, std::size_t history_length) const;

  // The round-trip buckets' upper bounds, in seconds.
  static constexpr std::array<double, 12> kRoundTripBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

 private:
  std::atomic<std::uint64_t> events_sent_{0};
  std::atomic<std::uint64_t> streams_dropped_{0};
  std::atomic<std::uint64_t> connects_{0};
  std::atomic<std::int64_t> posts_in_flight_{0};
  std::atomic<bool> upstream_up_{false};
  std::atomic<Clock::rep> last_answer_{0};  // time_since_epoch; 0: never
  std::atomic<const SourceReporter*> source_reporter_{nullptr};

  mutable std::mutex mu_;  // guards what follows
  std::map<unsigned, std::uint64_t> posts_;
  std::array<std::uint64_t, kRoundTripBounds.size()> round_trip_counts_{};
  std::uint64_t round_trip_overflow_ = 0;
  double round_trip_sum_ = 0;
};

// The process's resident memory in bytes (0 when it cannot be read).
std::uint64_t ResidentMemoryBytes();

}  // namespace velmorin::web
