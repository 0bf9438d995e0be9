// The primitive encodings of the value stream: unsigned and signed integers,
// booleans, floating-point and complex numbers, byte strings and text; how
// they are written and how an unsigned number is read back.
//
// Every Put* function appends to a growing payload buffer and cannot fail
// (beyond running out of memory). Reading (ReadUnsignedAt) reports what it
// found and leaves the failure texts to its caller. Multi-byte quantities are big-endian and
// nothing is aligned or padded.
//
// Unsigned x: below 128 one byte holding x; otherwise a count byte holding
// 256 - n followed by the n significant bytes of x (1 <= n <= 8), most
// significant first. Signed i: mapped to an unsigned number whose bit 0 is the
// sign (SignedToUnsigned), then written as unsigned. Floating-point: the
// double-precision bit pattern, byte-reversed, written as unsigned.
//
// The pure mapping helpers are shared with the decoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmorin::codec {

// Longest unsigned encoding: a count byte and eight value bytes.
inline constexpr std::size_t kMaxUnsignedSize = 9;

// Signed to unsigned: 2i for i >= 0, 2(-i - 1) + 1 for i < 0 (on 64 bits).
constexpr std::uint64_t SignedToUnsigned(std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  return i < 0 ? (~u << 1) | 1u : u << 1;
}

// The inverse of SignedToUnsigned.
constexpr std::int64_t UnsignedToSigned(std::uint64_t u) {
  const std::uint64_t half = u >> 1;
  return static_cast<std::int64_t>((u & 1u) != 0 ? ~half : half);
}

// The unsigned number that carries a floating-point value: its IEEE 754
// double bit pattern with the bytes reversed.
constexpr std::uint64_t FloatToUnsigned(double value) {
  return __builtin_bswap64(std::bit_cast<std::uint64_t>(value));
}

// The inverse of FloatToUnsigned.
constexpr double UnsignedToFloat(std::uint64_t u) {
  return std::bit_cast<double>(__builtin_bswap64(u));
}

// Number of bytes the unsigned encoding of `x` takes: 1 to 9.
constexpr std::size_t UnsignedSize(std::uint64_t x) {
  if (x < 0x80) return 1;
  return 1 + (static_cast<std::size_t>(std::bit_width(x)) + 7) / 8;
}

// Writes the unsigned encoding of `x` at `out`, which has room for
// UnsignedSize(x) bytes; returns that size.
inline std::size_t WriteUnsigned(std::uint8_t* out, std::uint64_t x) {
  if (x < 0x80) {
    out[0] = static_cast<std::uint8_t>(x);
    return 1;
  }
  const std::size_t n = UnsignedSize(x) - 1;
  out[0] = static_cast<std::uint8_t>(256 - n);
  for (std::size_t i = 0; i < n; ++i) {
    out[n - i] = static_cast<std::uint8_t>(x >> (8 * i));
  }
  return n + 1;
}

// The big-endian number in the `n` bytes at `p` (n <= 8).
constexpr std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// What reading an unsigned number found.
struct UnsignedRead {
  enum class Status : std::uint8_t {
    kOk,          // `value` read from `size` bytes
    kEmpty,       // no byte at all
    kOutOfRange,  // a count byte 0x80..0xF7 (one byte consumed by a reader)
    kCutOff,      // the count byte announces `size - 1` bytes; fewer are there
  };
  Status status = Status::kOk;
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes the encoding takes (or would take)
};

// How many bytes the unsigned encoding that begins with `first` takes: 1 for
// a value below 128, 1 + n after the count byte 256 - n (2 to 9), and 0 for a
// count byte 0x80..0xF7, which no encoding begins with.
constexpr std::size_t UnsignedSizeFromFirst(std::uint8_t first) {
  if (first < 0x80) return 1;
  const std::size_t n = 256 - first;
  return n > 8 ? 0 : n + 1;
}

// Reads the unsigned encoding at the front of the `available` bytes at `p`.
// Longer forms than needed (leading zero bytes) are accepted.
constexpr UnsignedRead ReadUnsignedAt(const std::uint8_t* p, std::size_t available) {
  if (available == 0) return {UnsignedRead::Status::kEmpty, 0, 0};
  const std::size_t size = UnsignedSizeFromFirst(p[0]);
  if (size == 1) return {UnsignedRead::Status::kOk, p[0], 1};
  if (size == 0) return {UnsignedRead::Status::kOutOfRange, 0, 1};
  if (size > available) return {UnsignedRead::Status::kCutOff, 0, size};
  return {UnsignedRead::Status::kOk, ReadBigEndian(p + 1, size - 1), size};
}

// PutUnsigned for x of 128 and more.
void PutUnsignedSlow(std::vector<std::uint8_t>& out, std::uint64_t x);

// Appends the unsigned encoding of `x`.
inline void PutUnsigned(std::vector<std::uint8_t>& out, std::uint64_t x) {
  if (x < 0x80) {
    out.push_back(static_cast<std::uint8_t>(x));
  } else {
    PutUnsignedSlow(out, x);
  }
}

// Appends the signed encoding of `i`.
inline void PutSigned(std::vector<std::uint8_t>& out, std::int64_t i) {
  PutUnsigned(out, SignedToUnsigned(i));
}

// Appends 01 for true, 00 for false.
inline void PutBool(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }

// Appends a floating-point number (single precision is widened exactly).
inline void PutFloat(std::vector<std::uint8_t>& out, double value) {
  PutUnsigned(out, FloatToUnsigned(value));
}

// Appends a complex number: the real part, then the imaginary part.
inline void PutComplex(std::vector<std::uint8_t>& out, double real, double imag) {
  PutFloat(out, real);
  PutFloat(out, imag);
}

// Appends a byte string: its length, then its bytes.
void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Appends a text: its length in bytes, then its bytes exactly as held.
void PutText(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace velmorin::codec
