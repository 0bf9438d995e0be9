#include "web/metrics_exposition.h"

#include <charconv>
#include <cmath>

namespace velmorin::web {

namespace {

// A value as the format spells it, with its own spellings for the values
// that are not finite.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers (counts, bytes) in plain digits; others in the shortest
  // text that reads back the same.
  if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, result.ptr);
}

// A help text may hold any character; backslash and line feed are escaped.
void AppendHelp(std::string& out, std::string_view help) {
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A label value is quoted; backslash, double quote and line feed are escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

void MetricsExposition::Header(std::string_view name, std::string_view help,
                               std::string_view type) {
  text_.append("# HELP ").append(name).append(" ");
  AppendHelp(text_, help);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsExposition::Sample(std::string_view name, std::string_view suffix,
                               const MetricLabels& labels, std::string_view value) {
  text_.append(name).append(suffix);
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_.append(labels[i].first).append("=");
      AppendLabelValue(text_, labels[i].second);
    }
    text_ += '}';
  }
  text_.append(" ").append(value).append("\n");
}

void MetricsExposition::Gauge(std::string_view name, std::string_view help, double value) {
  Header(name, help, "gauge");
  Sample(name, "", {}, Number(value));
}

void MetricsExposition::Counter(std::string_view name, std::string_view help, std::uint64_t value) {
  Header(name, help, "counter");
  Sample(name, "", {}, std::to_string(value));
}

void MetricsExposition::Counters(
    std::string_view name, std::string_view help,
    const std::vector<std::pair<MetricLabels, std::uint64_t>>& samples) {
  Header(name, help, "counter");
  for (const auto& [labels, value] : samples) Sample(name, "", labels, std::to_string(value));
}

void MetricsExposition::Histogram(std::string_view name, std::string_view help,
                                  const HistogramSnapshot& histogram) {
  Header(name, help, "histogram");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < histogram.bounds.size(); ++i) {
    cumulative += i < histogram.counts.size() ? histogram.counts[i] : 0;
    Sample(name, "_bucket", {{"le", Number(histogram.bounds[i])}}, std::to_string(cumulative));
  }
  cumulative += histogram.overflow;
  Sample(name, "_bucket", {{"le", "+Inf"}}, std::to_string(cumulative));
  Sample(name, "_sum", {}, Number(histogram.sum));
  Sample(name, "_count", {}, std::to_string(cumulative));
}

}  // namespace velmorin::web
