// A writer of the plain-text metrics exposition format that monitoring
// systems scrape over HTTP: for each metric family a "# HELP" and a "# TYPE"
// line, then one sample per line, "name{label="value",...} number".
//
// The writer checks nothing at run time: names and label names are the
// program's own constants ([a-zA-Z_:][a-zA-Z0-9_:]*), while label values and
// help texts are escaped as the format requires. Each family is written with
// one call, so its samples stay together. Not thread-safe: one writer per
// scrape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin::web {

// A sample's labels, in the order they are written.
using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

// The bucket counts of a histogram: counts[i] observations were at most
// bounds[i] (not cumulative); `overflow` were above the last bound.
struct HistogramSnapshot {
  std::vector<double> bounds;  // ascending upper bounds
  std::vector<std::uint64_t> counts;
  std::uint64_t overflow = 0;
  double sum = 0;
};

class MetricsExposition {
 public:
  // One sample of a gauge (a value that goes up and down).
  void Gauge(std::string_view name, std::string_view help, double value);
  // A counter (a total that only grows): the name ends in "_total".
  void Counter(std::string_view name, std::string_view help, std::uint64_t value);
  // A counter with one sample per label set.
  void Counters(std::string_view name, std::string_view help,
                const std::vector<std::pair<MetricLabels, std::uint64_t>>& samples);
  // A histogram: cumulative "_bucket" samples with "le" up to "+Inf", then
  // "_sum" and "_count".
  void Histogram(std::string_view name, std::string_view help, const HistogramSnapshot& histogram);

  const std::string& text() const { return text_; }

  // The media type to serve the text with.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void Header(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::string_view suffix, const MetricLabels& labels,
              std::string_view value);

  std::string text_;
};

}  // namespace velmorin::web
