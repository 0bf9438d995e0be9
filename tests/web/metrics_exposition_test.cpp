// The text of GET /metrics, byte for byte where it matters (escapes, number
// spellings, histogram lines), and the health judgement of the gateway's
// metrics.
#include "web/metrics_exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "web/gateway_metrics.h"

namespace velmorin::web {
namespace {

// Whole numbers are written without a fraction or exponent, and the infinities and NaN use the
// format's own spellings, not those of printf.
TEST(MetricsExpositionTest, GaugesSpellNumbersAsTheFormatDoes) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0"}, Case{3, "3"}, Case{0.0005, "0.0005"}, Case{2.5, "2.5"},
        Case{123456789, "123456789"}, Case{-1.5, "-1.5"},
        Case{std::numeric_limits<double>::infinity(), "+Inf"},
        Case{-std::numeric_limits<double>::infinity(), "-Inf"}, Case{std::nan(""), "NaN"}}) {
    // A new object for each case, because the text is compared in whole.
    MetricsExposition out;
    out.Gauge("g", "A gauge.", c.value);
    EXPECT_EQ(out.text(), std::string("# HELP g A gauge.\n# TYPE g gauge\ng ") + c.text + "\n");
  }
}

// The two places escape differently: help text escapes backslash and line feed but keeps quotes,
// while label values escape quotes as well. An empty label value is still written, as is a count
// of 0.
TEST(MetricsExpositionTest, HelpAndLabelValuesAreEscaped) {
  MetricsExposition out;
  out.Counters("c_total", "Back\\slash and\nline feed \"kept\".",
               {{{{"a", "q\"b\\s\nn"}, {"b", "plain"}}, 2}, {{{"a", ""}}, 0}});
  EXPECT_EQ(out.text(),
            "# HELP c_total Back\\\\slash and\\nline feed \"kept\".\n"
            "# TYPE c_total counter\n"
            "c_total{a=\"q\\\"b\\\\s\\nn\",b=\"plain\"} 2\n"
            "c_total{a=\"\"} 0\n");
}

// The counts go in per bucket and come out as running sums: 2, then 2 + 3 = 5, then 5 + 1 = 6 with
// the one value above the last bound. The +Inf bucket therefore equals the count line.
TEST(MetricsExpositionTest, HistogramBucketsAreCumulativeAndEndWithInf) {
  MetricsExposition out;
  out.Histogram("h_seconds", "Times.", {{0.001, 0.5}, {2, 3}, 1, 1.25});
  EXPECT_EQ(out.text(),
            "# HELP h_seconds Times.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"0.001\"} 2\n"
            "h_seconds_bucket{le=\"0.5\"} 5\n"
            "h_seconds_bucket{le=\"+Inf\"} 6\n"
            "h_seconds_sum 1.25\n"
            "h_seconds_count 6\n");
}

// Being current takes both a connection and an answer younger than kStaleAfter; each step below
// adds or removes one of the two.
TEST(GatewayMetricsTest, CurrentOnlyWhileConnectedWithARecentAnswer) {
  using Clock = GatewayMetrics::Clock;
  GatewayMetrics metrics;
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(metrics.UpstreamCurrent(now)) << "never connected";
  // A negative age stands for no answer so far.
  EXPECT_LT(metrics.SecondsSinceAnswer(now), 0);
  metrics.UpstreamConnected();
  EXPECT_FALSE(metrics.UpstreamCurrent(now)) << "connected, never answered";
  metrics.UpstreamAnswered(std::chrono::milliseconds(2));
  // Taken after the answer was recorded, so adding kStaleAfter is sure to reach the limit, however
  // little time passed between the two calls.
  const Clock::time_point answered = Clock::now();
  EXPECT_TRUE(metrics.UpstreamCurrent(answered));
  EXPECT_FALSE(metrics.UpstreamCurrent(answered + GatewayMetrics::kStaleAfter)) << "stale";
  metrics.UpstreamLost();
  EXPECT_FALSE(metrics.UpstreamCurrent(answered));
}

// Bounds are inclusive and buckets cumulative. The 500 microseconds count from 0.0005 on, the 30
// ms miss 0.025 and join at 0.05, and the 10 s appear only in +Inf, which gives 1, 1, 2, 2 and 3.
TEST(GatewayMetricsTest, RoundTripsLandInTheirBuckets) {
  GatewayMetrics metrics;
  // The first connection is not a reconnect, so two calls give a reconnect total of 1.
  metrics.UpstreamConnected();
  metrics.UpstreamConnected();
  metrics.UpstreamAnswered(std::chrono::microseconds(500));  // on the first bound
  metrics.UpstreamAnswered(std::chrono::milliseconds(30));
  metrics.UpstreamAnswered(std::chrono::seconds(10));  // beyond the last
  metrics.PostAnswered(200);
  metrics.PostAnswered(502);
  metrics.PostAnswered(200);
  const std::string text = metrics.Render(7, 42);
  // Each expected line ends in its newline, so a value of 1 cannot match the start of 10.
  for (const char* line :
       {"velmorin_web_upstream_round_trip_seconds_bucket{le=\"0.0005\"} 1\n",
        "velmorin_web_upstream_round_trip_seconds_bucket{le=\"0.025\"} 1\n",
        "velmorin_web_upstream_round_trip_seconds_bucket{le=\"0.05\"} 2\n",
        "velmorin_web_upstream_round_trip_seconds_bucket{le=\"2.5\"} 2\n",
        "velmorin_web_upstream_round_trip_seconds_bucket{le=\"+Inf\"} 3\n",
        "velmorin_web_upstream_round_trip_seconds_count 3\n",
        "velmorin_web_upstream_reconnects_total 1\n",
        "velmorin_web_posts_total{status=\"200\"} 2\n",
        "velmorin_web_posts_total{status=\"502\"} 1\n", "velmorin_web_event_streams 7\n",
        "velmorin_web_history_messages 42\n", "velmorin_web_upstream_up 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

}  // namespace
}  // namespace velmorin::web
