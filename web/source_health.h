// What a history source other than the chat server says of itself, for
// GET /healthz and GET /metrics: where it reads, whether it answers, the
// epoch of the history read and how far the gateway is behind it.
#pragma once

#include <cstdint>
#include <string>

namespace velmorin::web {

struct SourceHealth {
  std::string address;
  bool reachable = false;
  std::uint64_t epoch = 0;  // 0: none read yet
  std::uint64_t lag = 0;    // entries of the source past the mirror's last
};

// Any thread, for as long as the gateway runs.
class SourceReporter {
 public:
  virtual ~SourceReporter() = default;
  virtual SourceHealth Report() const = 0;
};

}  // namespace velmorin::web
