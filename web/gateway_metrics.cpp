/*
 * Turns what other threads count into the metrics text, and judges whether the upstream is
 * current. Single counters are atomics read one after another, so a rendering is not a picture of
 * one instant; the posts by status and the round-trip histogram are copied together under mu_. The
 * last answer's time is a clock count in which 0 stands for never, and the judgement of currency
 * rests on it.
 */
#include "web/gateway_metrics.h"

#include <unistd.h>

#include <fstream>
#include <utility>
#include <vector>

#include "web/metrics_exposition.h"

namespace velmorin::web {

void GatewayMetrics::PostAnswered(unsigned status) {
  std::lock_guard lock(mu_);
  ++posts_[status];
}

void GatewayMetrics::UpstreamConnected() {
  ++connects_;
  upstream_up_ = true;
}

void GatewayMetrics::UpstreamAnswered(Clock::duration round_trip) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // A clock reading of exactly 0 is stored as 1, so that an answer is never taken for none.
  last_answer_ = now == 0 ? 1 : now;
  const double seconds = std::chrono::duration<double>(round_trip).count();
  std::lock_guard lock(mu_);
  round_trip_sum_ += seconds;
  // Each answer raises one bucket, the first whose bound is not below it, so the counts are not
  // cumulative: 0.003 s passes 0.0025 and lands under 0.005, while 3 s exceeds 2.5 and goes to the
  // overflow.
  for (std::size_t i = 0; i < kRoundTripBounds.size(); ++i) {
    if (seconds <= kRoundTripBounds[i]) {
      ++round_trip_counts_[i];
      return;
    }
  }
  ++round_trip_overflow_;
}

double GatewayMetrics::SecondsSinceAnswer(Clock::time_point now) const {
  const Clock::rep last = last_answer_;
  if (last == 0) return -1;
  return std::chrono::duration<double>(now - Clock::time_point(Clock::duration(last))).count();
}

bool GatewayMetrics::UpstreamCurrent(Clock::time_point now) const {
  // The flag is needed beside the age: UpstreamLost leaves last_answer_ as it was, so a connection
  // lost a moment ago would still look fresh.
  if (!upstream_up_) return false;
  const double since = SecondsSinceAnswer(now);
  return since >= 0 && since < std::chrono::duration<double>(kStaleAfter).count();
}

std::uint64_t ResidentMemoryBytes() {
  // The second field of statm: resident pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, 1000 resident pages give 4096000 bytes; 4096 also stands in when sysconf
  // fails.
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::string GatewayMetrics::Render(std::size_t open_streams, std::size_t history_length) const {
  std::vector<std::pair<MetricLabels, std::uint64_t>> posts;
  HistogramSnapshot round_trip;
  {
    // Held for the copying only, so that threads recording posts and answers do not wait while the
    // text is built.
    std::lock_guard lock(mu_);
    for (const auto& [status, count] : posts_) {
      posts.push_back({{{"status", std::to_string(status)}}, count});
    }
    round_trip.bounds.assign(kRoundTripBounds.begin(), kRoundTripBounds.end());
    round_trip.counts.assign(round_trip_counts_.begin(), round_trip_counts_.end());
    round_trip.overflow = round_trip_overflow_;
    round_trip.sum = round_trip_sum_;
  }
  // Read once, so that the test and the subtraction below see the same value; without the test, 0
  // connections would wrap around to a huge count.
  const std::uint64_t connects = connects_;
  MetricsExposition out;
  out.Gauge("velmorin_web_event_streams", "Event streams open now.",
            static_cast<double>(open_streams));
  out.Counter("velmorin_web_events_sent_total", "Message events written to event streams.",
              events_sent_);
  out.Counter("velmorin_web_streams_dropped_total",
              "Event streams ended because their viewer read too slowly.", streams_dropped_);
  out.Counters("velmorin_web_posts_total", "Message posts answered, by HTTP status.", posts);
  out.Gauge("velmorin_web_posts_in_flight", "Message posts waiting for the chat server's answer.",
            static_cast<double>(posts_in_flight_.load()));
  out.Gauge("velmorin_web_upstream_up",
            "1 when the connection to the chat server is up and current, else 0.",
            UpstreamCurrent() ? 1 : 0);
  out.Counter("velmorin_web_upstream_reconnects_total",
              "Connections made to the chat server after the first.",
              connects > 0 ? connects - 1 : 0);
  out.Histogram("velmorin_web_upstream_round_trip_seconds",
                "Time from a call to the chat server to its answer.", round_trip);
  out.Gauge("velmorin_web_history_messages", "Messages in the gateway's mirror of the history.",
            static_cast<double>(history_length));
  out.Gauge("velmorin_web_resident_memory_bytes", "Resident memory of the gateway process.",
            static_cast<double>(ResidentMemoryBytes()));
  // Without a reporter the three source gauges are absent rather than zero; with one, a single
  // report feeds them all.
  if (const SourceReporter* reporter = source_reporter()) {
    const SourceHealth source = reporter->Report();
    out.Gauge("velmorin_web_source_up", "1 when the history source answers, else 0.",
              source.reachable ? 1 : 0);
    out.Gauge("velmorin_web_source_epoch", "The epoch of the history read (0: none yet).",
              static_cast<double>(source.epoch));
    out.Gauge("velmorin_web_source_lag_messages",
              "Entries of the history source past the last one in the gateway's history.",
              static_cast<double>(source.lag));
  }
  return out.text();
}

}  // namespace velmorin::web
