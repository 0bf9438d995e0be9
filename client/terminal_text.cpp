#include "client/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace velmorin::client {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// it does not start with one. Overlong forms, surrogates and code points above
// U+10FFFF are not valid. `code_point` receives the decoded value.
std::size_t Utf8Sequence(std::string_view s, char32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, code_point = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, code_point = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, code_point = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (b & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

void AppendHexEscape(std::string& out, std::string_view bytes) {
  char buffer[8];
  for (unsigned char b : bytes) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", b);
    out += buffer;
  }
}

// The two-character escape of a double quote, a backslash, a line feed, a
// carriage return or a tab; null for any other character.
const char* ShortEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Appends `bytes` with control characters and bytes that are not UTF-8 as
// \xNN escapes; with `short_escapes`, the characters ShortEscape knows as
// their short escapes instead.
void AppendEscaped(std::string& out, std::string_view bytes, bool short_escapes) {
  while (!bytes.empty()) {
    char32_t c;
    std::size_t n = Utf8Sequence(bytes, c);
    const char* escape = short_escapes && n == 1 ? ShortEscape(c) : nullptr;
    if (escape != nullptr) {
      out += escape;
    } else if (n == 0 || IsControl(c)) {
      if (n == 0) n = 1;
      AppendHexEscape(out, bytes.substr(0, n));
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
}

}  // namespace

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendEscaped(out, bytes, /*short_escapes=*/false);
  return out;
}

std::string Quoted(std::string_view bytes) {
  std::string out = "\"";
  AppendEscaped(out, bytes, /*short_escapes=*/true);
  out += '"';
  return out;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    char32_t c;
    std::size_t n = Utf8Sequence(bytes, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      n = 1;
    } else if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (IsControl(c)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string Highlight(std::string_view name, bool color) {
  std::string shown = Printable(name);
  if (!color) return shown;
  static constexpr const char* kColours[] = {"31", "32", "33", "34", "35", "36"};
  return std::string("\x1b[1;") + kColours[NameColour(name)] + "m" + shown + "\x1b[0m";
}

int NameColour(std::string_view name) {
  // FNV-1a, so that a name always gets the same colour.
  std::uint32_t hash = 2166136261u;
  for (unsigned char b : name) hash = (hash ^ b) * 16777619u;
  return static_cast<int>(hash % 6);
}

}  // namespace velmorin::client
