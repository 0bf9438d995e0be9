// A latency histogram with logarithmic buckets, for the load tool.
//
// Values are nanoseconds. Each power of two is split into 16 linear
// sub-buckets, so a recorded value is known to within about 6 percent; the
// maximum is kept exactly. Recording is a few instructions and never
// allocates. Histograms of several threads are merged with Add.
//
// Not thread-safe: one histogram per thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace velmorin::bench {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 4;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

  void Record(std::uint64_t ns) {
    ++counts_[Index(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }

  void Add(const LatencyHistogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }

  std::uint64_t count() const { return total_; }
  std::uint64_t max() const { return max_; }

  // The value below which the fraction `q` (0..1) of the recorded values lie,
  // as the upper edge of its bucket (never above the maximum); 0 when empty.
  std::uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperEdge(i), max_);
    }
    return max_;
  }

 private:
  // Values below kSub have a bucket each; above, the bucket is the position
  // of the highest bit and the kSubBits bits below it.
  static int Index(std::uint64_t v) {
    if (v < kSub) return static_cast<int>(v);
    const int high = std::bit_width(v) - 1;  // >= kSubBits
    const int shift = high - kSubBits;
    const int sub = static_cast<int>((v >> shift) & (kSub - 1));
    return (shift + 1) * kSub + sub;
  }
  static std::uint64_t UpperEdge(int index) {
    if (index < kSub) return static_cast<std::uint64_t>(index);
    const int shift = index / kSub - 1;
    const std::uint64_t sub = static_cast<std::uint64_t>(index % kSub);
    const std::uint64_t low = (std::uint64_t{kSub} + sub) << shift;
    return low + ((std::uint64_t{1} << shift) - 1);
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace velmorin::bench
