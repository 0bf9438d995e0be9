#include "codec/flat_records.h"

#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

// An unsigned number at `p`; false when it is not a valid encoding that ends
// before `end`.
inline bool Number(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  if (p == end) return false;
  const std::uint8_t first = *p;
  if (first < 0x80) {
    value = first;
    ++p;
    return true;
  }
  const std::size_t size = UnsignedSizeFromFirst(first);
  if (size == 0 || size > static_cast<std::size_t>(end - p)) return false;
  value = ReadBigEndian(p + 1, size - 1);
  p += size;
  return true;
}

// One record; false (with `p` anywhere) when any part of it would fail.
inline bool PassRecord(std::span<const FlatField> fields, std::uint64_t value_length,
                       const std::uint8_t*& p, const std::uint8_t* end) {
  const auto count = static_cast<std::int64_t>(fields.size());
  std::int64_t current = -1;
  while (p != end) {  // the end of the message ends the record
    std::uint64_t delta;
    if (!Number(p, end, delta) || (delta >> 63) != 0) return false;
    if (delta == 0) return true;
    if (current >= count - static_cast<std::int64_t>(delta)) return false;
    current += static_cast<std::int64_t>(delta);
    std::uint64_t n;
    switch (fields[static_cast<std::size_t>(current)]) {
      case FlatField::kNumber:
        if (!Number(p, end, n)) return false;
        break;
      case FlatField::kTwoNumbers:
        if (!Number(p, end, n) || !Number(p, end, n)) return false;
        break;
      case FlatField::kLengthPrefixed:
        if (!Number(p, end, n) || n >= value_length ||
            n > static_cast<std::uint64_t>(end - p)) {
          return false;
        }
        p += n;
        break;
    }
  }
  return true;
}

}  // namespace

std::uint64_t PassFlatRecords(std::span<const FlatField> fields, std::uint64_t value_length,
                              std::uint64_t count, const std::uint8_t** cursor,
                              const std::uint8_t* end) {
  const std::uint8_t* p = *cursor;
  std::uint64_t passed = 0;
  while (passed < count && p != end) {
    const std::uint8_t* next = p;
    if (!PassRecord(fields, value_length, next, end)) break;
    p = next;
    ++passed;
  }
  *cursor = p;
  return passed;
}

}  // namespace velmorin::codec
