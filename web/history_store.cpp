/*
 * Stores each message as a ready-made event in large byte blocks and finds it again by index.
 * Append writes the bytes, then an index entry with a running byte total, and last raises the
 * count. The read methods go through At, and Event and Json return views into the blocks, valid as
 * long as the store because blocks stay in place as it grows.
 */
#include "web/history_store.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace velmorin::web {

namespace {

constexpr std::string_view kIdField = "id: ";
constexpr std::string_view kDataField = "\ndata: ";
constexpr std::string_view kEventEnd = "\n\n";

struct Position {
  std::size_t segment;
  std::size_t offset;
};

Position Locate(std::size_t index, std::size_t first_segment) {
  // Segments start at 0, 1024, 3072 and so on: index 5000 gives 5000 / 1024 + 1 = 5, whose bit
  // width is 3, so segment 2 at offset 5000 - 3072 = 1928.
  const std::size_t segment = std::bit_width(index / first_segment + 1) - 1;
  return {segment, index - first_segment * ((std::size_t{1} << segment) - 1)};
}

}  // namespace

void HistoryStore::Append(std::string_view json) {
  char digits[24];
  const std::size_t digit_count = static_cast<std::size_t>(
      std::to_chars(digits, digits + sizeof digits, appended_).ptr - digits);
  // For index 7 the JSON starts at 4 + 1 + 7 = 12.
  const std::size_t json_offset = kIdField.size() + digit_count + kDataField.size();
  const std::size_t size = json_offset + json.size() + kEventEnd.size();
  // An event is never split: the rest of the old block is left unused.
  if (size > block_left_) {
    const std::size_t block = std::max(size, kBlockBytes);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    block_free_ = blocks_.back().get();
    block_left_ = block;
    memory_bytes_.fetch_add(block, std::memory_order_relaxed);
  }
  char* out = block_free_;
  char* at = out;
  const auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(kIdField);
  put(std::string_view(digits, digit_count));
  put(kDataField);
  put(json);
  put(kEventEnd);
  block_free_ += size;
  block_left_ -= size;

  const Position position = Locate(appended_, kFirstSegment);
  auto& segment = segments_[position.segment];
  if (segment == nullptr) {
    const std::size_t entries = kFirstSegment << position.segment;
    segment = std::make_unique<Entry[]>(entries);
    memory_bytes_.fetch_add(entries * sizeof(Entry), std::memory_order_relaxed);
  }
  // Carrying the total forward lets BytesBefore answer without summing sizes.
  const std::uint64_t before = appended_ == 0 ? 0 : At(appended_ - 1).bytes_end;
  segment[position.offset] = Entry{out, static_cast<std::uint32_t>(size),
                                   static_cast<std::uint32_t>(json_offset), before + size};
  ++appended_;
}

const HistoryStore::Entry& HistoryStore::At(std::size_t index) const {
  const Position position = Locate(index, kFirstSegment);
  return segments_[position.segment][position.offset];
}

std::string_view HistoryStore::Event(std::size_t index) const {
  const Entry& entry = At(index);
  return {entry.event, entry.size};
}

std::string_view HistoryStore::Json(std::size_t index) const {
  const Entry& entry = At(index);
  return {entry.event + entry.json_offset, entry.size - entry.json_offset - kEventEnd.size()};
}

std::uint64_t HistoryStore::BytesBefore(std::size_t index) const {
  return index == 0 ? 0 : At(index - 1).bytes_end;
}

std::string HistoryStore::JsonArray(std::size_t after, std::size_t limit, std::size_t known) const {
  const std::size_t first = std::min(after, known);
  // Taking the smaller of limit and known - first keeps the sum from overflowing when limit is the
  // largest size_t. With known 10, after 8 and limit 5, the range is 8 up to 10.
  const std::size_t end = first + std::min(limit, known - first);
  std::string out;
  // The events' bytes bound the JSON's: one allocation.
  out.reserve(2 + (BytesBefore(end) - BytesBefore(first)));
  out += '[';
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out += ',';
    out += Json(i);
  }
  out += ']';
  return out;
}

}  // namespace velmorin::web
