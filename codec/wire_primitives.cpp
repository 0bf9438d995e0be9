/*
 * Appends numbers and length-prefixed bytes to a payload; both length writers go through
 * PutUnsigned, which calls PutUnsignedSlow from 128 up.
 */
#include "codec/wire_primitives.h"

namespace velmorin::codec {

void PutUnsignedSlow(std::vector<std::uint8_t>& out, std::uint64_t x) {
  std::uint8_t bytes[kMaxUnsignedSize];
  // For example, 300 gives FE 01 2C, so n is 3.
  const std::size_t n = WriteUnsigned(bytes, x);
  out.insert(out.end(), bytes, bytes + n);
}

void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // `bytes` must not view `out`: appending the length may reallocate it.
  PutUnsigned(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
  PutUnsigned(out, text.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), data, data + text.size());
}

}  // namespace velmorin::codec
