// The notation the tests write wire bytes in, and its reverse for failure
// messages. A dump such as `2E 7F 03 "Request" 01` is hexadecimal pairs
// separated by blanks, newlines or commas, with texts in double quotes standing
// for their own bytes. A malformed dump throws std::invalid_argument: it is a
// fault of the test, not of the code under test.
//
// Header-only, like everything in tests/support, so that every test program
// (and the fuzz targets, through the decoder test helpers) can use it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::testing {

inline std::vector<std::uint8_t> ParseByteNotation(std::string_view dump) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit in dump");
  };
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < dump.size()) {
    const char c = dump[i];
    if (c == ' ' || c == '\n' || c == ',') {
      ++i;
    } else if (c == '"') {
      const std::size_t end = dump.find('"', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("open quote in dump");
      out.insert(out.end(), dump.begin() + i + 1, dump.begin() + end);
      i = end + 1;
    } else {
      if (i + 1 >= dump.size()) throw std::invalid_argument("odd hex digit in dump");
      out.push_back(static_cast<std::uint8_t>(nibble(c) * 16 + nibble(dump[i + 1])));
      i += 2;
    }
  }
  return out;
}

// "39 7F 03 ..." for showing bytes in a failure message.
inline std::string ByteNotation(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    if (!s.empty()) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

}  // namespace velmorin::testing
