/*
 * Answers two questions from a type's constant data: whether a name travels, and how a type is
 * spelled. The first decodes just the leading UTF-8 character and tests its case; the second
 * builds text recursively through element types. The only state kept between calls is a locale
 * handle, created on first need.
 */
#include "codec/type_info.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace velmorin::codec {

namespace {

// Decodes the first UTF-8 character of `s`; false for an empty or malformed one.
bool FirstCodePoint(std::string_view s, char32_t& out) {
  if (s.empty()) return false;
  auto b0 = static_cast<unsigned char>(s[0]);
  int extra;
  char32_t cp;
  if (b0 < 0x80) {
    out = b0;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return false;
  }
  // The lead byte and its `extra` continuation bytes must all be present, so the loop below stays
  // inside `s`.
  if (s.size() <= static_cast<std::size_t>(extra)) return false;
  for (int i = 1; i <= extra; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six low bits: C3 89 starts as 0x03 and becomes 0xC9.
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return true;
}

}  // namespace

bool IsExportedName(std::string_view name) {
  char32_t cp;
  if (!FirstCodePoint(name, cp)) return false;
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // Beyond ASCII, ask the C library's Unicode tables (the C.UTF-8 locale),
  // without touching the process-wide locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The failed handle stays cached, so every non-ASCII initial then counts as not exported.
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswupper_l(static_cast<wint_t>(cp), utf8) != 0;
}

namespace {
std::string Join(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}
}  // namespace

// The registry also uses this text as the wire name of unnamed field types, so changing a spelling
// changes the descriptions sent.
std::string LocalTypeName(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return Join("int", std::to_string(type.bits));
    case Kind::kUint:
      return Join("uint", std::to_string(type.bits));
    case Kind::kFloat:
      return Join("float", std::to_string(type.bits));
    case Kind::kComplex:
      // `bits` is the width of one part: 64 gives "complex128".
      return Join("complex", std::to_string(type.bits * 2));
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kString:
      return "string";
    case Kind::kInterface:
      return "interface {}";
    case Kind::kRecord:
      // Fields are not walked, so a record that contains a list of itself still ends the
      // recursion.
      if (type.name.empty()) return "struct {}";
      return Join(Join(type.package, "."), type.name);
    case Kind::kList:
      return Join("[]", LocalTypeName(type.elem()));
    case Kind::kArray:
      return Join("[...]", LocalTypeName(type.elem()));
    case Kind::kMap:
      return "map";
    case Kind::kOptional:
      return Join("*", LocalTypeName(type.elem()));
  }
  return "?";
}

}  // namespace velmorin::codec
