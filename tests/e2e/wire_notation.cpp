#include "tests/e2e/wire_notation.h"

#include <cstdio>
#include <stdexcept>

namespace velmorin::e2e {

std::string Wire(std::string_view notation) {
  std::string out;
  std::size_t i = 0;
  while (i < notation.size()) {
    const char c = notation[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = notation.find('"', i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed text");
      out.append(notation.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      if (i + 1 >= notation.size()) throw std::invalid_argument("odd hex digit");
      out.push_back(static_cast<char>(std::stoi(std::string(notation.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char byte[4];
  for (unsigned char b : bytes) {
    std::snprintf(byte, sizeof byte, "%02X ", b);
    out.append(byte);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace velmorin::e2e
