/*
 * Converts dump notation to raw bytes and bytes to printable text through the shared test helpers,
 * bridging their byte type and std::string.
 */
#include "tests/e2e/wire_notation.h"

#include <cstdint>
#include <vector>

#include "tests/support/byte_notation.h"

namespace velmorin::e2e {

std::string Wire(std::string_view notation) {
  const std::vector<std::uint8_t> bytes = testing::ParseByteNotation(notation);
  return std::string(bytes.begin(), bytes.end());
}

std::string Hex(std::string_view bytes) {
  return testing::ByteNotation(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace velmorin::e2e
