#include "codec/flat_records.h"

#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

// The unsigned number at `p` (before `end`) in `value`, and the position
// after it; null when it is not a valid encoding that ends before `end`.
// Pointers go in and out by value so that the position stays in a register
// along the chain of loads that passing over a record is.
[[gnu::noinline]] const std::uint8_t* LongNumber(const std::uint8_t* p, const std::uint8_t* end,
                                                 std::uint64_t& value) {
  const std::size_t size = UnsignedSizeFromFirst(*p);
  if (size == 0 || size > static_cast<std::size_t>(end - p)) return nullptr;
  value = ReadBigEndian(p + 1, size - 1);
  return p + size;
}

inline const std::uint8_t* Number(const std::uint8_t* p, const std::uint8_t* end,
                                  std::uint64_t& value) {
  if (p == end) return nullptr;
  if (*p < 0x80) [[likely]] {
    value = *p;
    return p + 1;
  }
  return LongNumber(p, end, value);
}

// The position after one record at `p`; null when any part of it would fail.
inline const std::uint8_t* PassRecord(const FlatField* fields, std::uint64_t field_count,
                                      std::uint64_t value_length, const std::uint8_t* p,
                                      const std::uint8_t* end) {
  // `next` is one more than the current field number. A delta must not take
  // the field number to `field_count` or beyond; a delta of 2^63 or more
  // (negative as a signed number) fails the same comparison.
  std::uint64_t next = 0;
  while (p != end) {  // the end of the message ends the record
    std::uint64_t delta;
    p = Number(p, end, delta);
    if (p == nullptr) return nullptr;
    if (delta == 0) return p;
    if (delta > field_count - next) return nullptr;
    next += delta;
    std::uint64_t n;
    switch (fields[next - 1]) {
      case FlatField::kLengthPrefixed:
        p = Number(p, end, n);
        if (p == nullptr || n >= value_length || n > static_cast<std::uint64_t>(end - p)) {
          return nullptr;
        }
        p += n;
        break;
      case FlatField::kNumber:
        p = Number(p, end, n);
        if (p == nullptr) return nullptr;
        break;
      case FlatField::kTwoNumbers:
        p = Number(p, end, n);
        if (p != nullptr) p = Number(p, end, n);
        if (p == nullptr) return nullptr;
        break;
    }
  }
  return p;
}

// The usual shape of a record, tried first: every field present and in
// order (each delta 1), every number and length one byte, then the
// terminator or the end of the message. It accepts only records that
// PassRecord accepts, and ends them where PassRecord does; anything else
// (null) goes to PassRecord. Fewer tests per field than the general loop.
inline const std::uint8_t* PassInOrder(const FlatField* fields, std::uint64_t field_count,
                                       std::uint64_t value_length, const std::uint8_t* p,
                                       const std::uint8_t* end) {
  for (std::uint64_t i = 0; i < field_count; ++i) {
    if (end - p < 2 || p[0] != 1 || p[1] >= 0x80) return nullptr;
    switch (fields[i]) {
      case FlatField::kLengthPrefixed: {
        const std::size_t n = p[1];
        p += 2;
        if (n >= value_length || n > static_cast<std::size_t>(end - p)) return nullptr;
        p += n;
        break;
      }
      case FlatField::kNumber:
        p += 2;
        break;
      case FlatField::kTwoNumbers:
        if (end - p < 3 || p[2] >= 0x80) return nullptr;
        p += 3;
        break;
    }
  }
  if (p == end) return p;  // the end of the message ends the record
  return *p == 0 ? p + 1 : nullptr;
}

}  // namespace

std::uint64_t PassFlatRecords(std::span<const FlatField> fields, std::uint64_t value_length,
                              std::uint64_t count, const std::uint8_t** cursor,
                              const std::uint8_t* end) {
  const std::uint8_t* p = *cursor;
  std::uint64_t passed = 0;
  while (passed < count && p != end) {
    const std::uint8_t* next = PassInOrder(fields.data(), fields.size(), value_length, p, end);
    if (next == nullptr) next = PassRecord(fields.data(), fields.size(), value_length, p, end);
    if (next == nullptr) break;
    p = next;
    ++passed;
  }
  *cursor = p;
  return passed;
}

}  // namespace velmorin::codec
