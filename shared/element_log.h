// An append-only log of encoded list elements: the bytes of every element,
// one after the other, plus where each element ends.
//
// The bytes of the first n elements are one contiguous range of the log,
// [0, End(n - 1)), kept in segments of doubling size (4 KiB, 8 KiB, ...), so
// that it reads as a handful of runs whatever its length, and nothing once
// written ever moves or changes: a reader of a published prefix needs no
// lock. Per element the log costs its bytes and 8 bytes of index; storage is
// reserved in segments but only the memory actually written is touched.
//
// Thread safety: appends claim their element with an atomic step, so several
// owners may try to append to one log; the first to claim index i writes it,
// the others learn they lost. Reading the elements below a count that the
// reader obtained after their appends (through its owner's lock, say) is safe
// from any thread while others append.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmorin::shared {

class ElementLog {
 public:
  using Bytes = std::span<const std::uint8_t>;

  ElementLog() = default;
  ElementLog(const ElementLog&) = delete;
  ElementLog& operator=(const ElementLog&) = delete;
  ~ElementLog();

  // Appends `element` as element `index`, which must be the log's current
  // size, its bytes starting at `start`, the end of element index - 1 (0 for
  // the first). False, with the log unchanged, when another owner has taken
  // that index first. Storage is made before the index is claimed, so a
  // failure to allocate (an exception) leaves the log as it was.
  bool TryAppend(std::size_t index, std::uint64_t start, Bytes element);

  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // Offset just past element `index` (below a published count).
  std::uint64_t End(std::size_t index) const;
  std::uint64_t Start(std::size_t index) const { return index == 0 ? 0 : End(index - 1); }

  // Calls `visit(Bytes)` with the consecutive runs that hold [from, to).
  template <class Visit>
  void ForEachRun(std::uint64_t from, std::uint64_t to, Visit&& visit) const {
    while (from < to) {
      const auto [seg, offset] = LocateByte(from);
      const std::uint64_t room = (kFirstBytes << seg) - offset;
      const std::uint64_t length = room < to - from ? room : to - from;
      visit(Bytes(bytes_[seg].load(std::memory_order_acquire) + offset,
                  static_cast<std::size_t>(length)));
      from += length;
    }
  }

 private:
  static constexpr std::uint64_t kFirstBytes = 4096;  // bytes in segment 0
  static constexpr std::uint64_t kFirstEnds = 512;    // index entries in segment 0
  static constexpr int kSegments = 48;

  struct Place {
    int segment;
    std::uint64_t offset;
  };
  static Place LocateByte(std::uint64_t offset);
  static Place LocateEnd(std::size_t index);

  // Makes the segments that [from, to) and the index entry `index` need.
  void Reserve(std::uint64_t from, std::uint64_t to, std::size_t index);

  std::atomic<std::size_t> size_{0};
  std::array<std::atomic<std::uint8_t*>, kSegments> bytes_{};
  std::array<std::atomic<std::uint64_t*>, kSegments> ends_{};
};

}  // namespace velmorin::shared
