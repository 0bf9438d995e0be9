/*
 * Places log offsets in segments of doubling size, creates those segments on demand and appends
 * elements into them. TryAppend has Reserve make the storage, claims the index by raising size_,
 * and only then copies the bytes and records the end offset. A count read from size() alone
 * therefore does not prove that the newest element is readable.
 */
#include "shared/element_log.h"

#include <bit>
#include <cstring>
#include <memory>

namespace velmorin::shared {

namespace {

// Installs a fresh segment of `count` T unless another thread was first.
template <class T>
void MakeSegment(std::atomic<T*>& slot, std::uint64_t count) {
  if (slot.load(std::memory_order_acquire) != nullptr) return;
  // Not value-initialised: pages of a large segment stay untouched, hence
  // not resident, until elements are written into them.
  T* fresh = new T[static_cast<std::size_t>(count)];
  T* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
}

}  // namespace

ElementLog::~ElementLog() {
  for (auto& seg : bytes_) delete[] seg.load(std::memory_order_relaxed);
  for (auto& seg : ends_) delete[] seg.load(std::memory_order_relaxed);
}

// Adding kFirstBytes makes the bit width of j grow by one per segment: offset 5000 gives j = 9096,
// width 14 against 13, so segment 1, offset 9096 - 8192 = 904.
ElementLog::Place ElementLog::LocateByte(std::uint64_t offset) {
  const std::uint64_t j = offset + kFirstBytes;
  const int seg = std::bit_width(j) - std::bit_width(kFirstBytes);
  return {seg, j - (kFirstBytes << seg)};
}

ElementLog::Place ElementLog::LocateEnd(std::size_t index) {
  const std::uint64_t j = index + kFirstEnds;
  const int seg = std::bit_width(j) - std::bit_width(kFirstEnds);
  return {seg, j - (kFirstEnds << seg)};
}

std::uint64_t ElementLog::End(std::size_t index) const {
  const Place at = LocateEnd(index);
  return ends_[at.segment].load(std::memory_order_acquire)[at.offset];
}

void ElementLog::Reserve(std::uint64_t from, std::uint64_t to, std::size_t index) {
  const Place end = LocateEnd(index);
  MakeSegment(ends_[end.segment], kFirstEnds << end.segment);
  // An empty element needs no byte segment, and to - 1 would wrap around when to is 0.
  if (from == to) return;
  const int first = LocateByte(from).segment;
  const int last = LocateByte(to - 1).segment;
  for (int seg = first; seg <= last; ++seg) MakeSegment(bytes_[seg], kFirstBytes << seg);
}

bool ElementLog::TryAppend(std::size_t index, std::uint64_t start, Bytes element) {
  Reserve(start, start + element.size(), index);
  if (!size_.compare_exchange_strong(index, index + 1, std::memory_order_acq_rel)) return false;
  // The index is ours: copy the bytes into their segments, then the end.
  std::uint64_t at = start;
  std::size_t done = 0;
  while (done < element.size()) {
    const Place place = LocateByte(at);
    // An element may cross segments: 10 bytes starting at 4090 put 6 in segment 0 and 4 in segment
    // 1.
    const std::uint64_t room = (kFirstBytes << place.segment) - place.offset;
    const std::size_t n =
        static_cast<std::size_t>(room < element.size() - done ? room : element.size() - done);
    // Relaxed loads suffice because Reserve, on this thread, has already acquired or installed
    // these pointers.
    std::memcpy(bytes_[place.segment].load(std::memory_order_relaxed) + place.offset,
                element.data() + done, n);
    done += n;
    at += n;
  }
  const Place end = LocateEnd(index);
  ends_[end.segment].load(std::memory_order_relaxed)[end.offset] = start + element.size();
  return true;
}

}  // namespace velmorin::shared
