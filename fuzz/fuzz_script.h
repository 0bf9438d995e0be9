// What the decoder fuzz targets do with one input: its first byte chooses
// the calls (two bits per call: a Request header, SendMessageArgs,
// GetHistoryArgs, or SkipValue, repeating), the rest is the peer's stream.
//
// Every failure text must be one of the texts the decoder is known to give
// (for the records read here and the test record with a field of every local
// kind): an unknown text stops the run, since texts reach peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/decoder_test_support.h"

namespace velmorin::fuzz {

using codec::testing::Target;

inline Target CallOf(std::uint8_t selector, std::size_t index) {
  switch ((selector >> (2 * (index % 4))) & 3) {
    case 0: return Target::kRequest;
    case 1: return Target::kSendArgs;
    case 2: return Target::kGetArgs;
    default: return Target::kSkip;
  }
}

inline std::vector<Target> Script(std::uint8_t selector, std::size_t calls) {
  std::vector<Target> script;
  for (std::size_t i = 0; i < calls; ++i) script.push_back(CallOf(selector, i));
  return script;
}

inline bool KnownText(std::string_view t) {
  static constexpr std::string_view kExact[] = {
      "EOF", "unexpected EOF", "invalid message length", "extra data in buffer",
      "invalid nesting depth"};
  for (std::string_view e : kExact) {
    if (t == e) return true;
  }
  if (t.starts_with("value for \"") && t.ends_with("\" out of range")) return true;
  constexpr std::string_view kPrefix = "codec: ";
  if (!t.starts_with(kPrefix)) return false;
  t.remove_prefix(kPrefix.size());
  static constexpr std::string_view kCodec[] = {
      "encoded unsigned integer out of range",
      "invalid uint data length ",
      "duplicate type received",
      "bad string slice length: ",
      "bad []uint8 slice length: ",
      "codec.FieldDescription slice too big: ",
      "shared.Message slice too big: ",
      "uint16 slice too big: ",
      "[]string slice too big: ",
      "string slice too big: ",
      "decoding array or slice: length exceeds input size (",
      "decode: corrupted data: negative delta",
      "bad data: field numbers out of bounds",
      "unknown type id or corrupted data",
      "type mismatch in decoder: want struct type ",
      "empty name for remote field of type ",
      "wrong type (string) for received field ",
      "wrong type (uint64) for received field ",
      "wrong type (",
      "type mismatch: no fields matched compiling decoder for ",
      "bad data: undefined type ",
      "bad data: ignore can't handle type ",
      "slice length too large",
      "ignore decode: corrupted data: negative delta",
      "length mismatch in array skip",
      "bad interface encoding: name too large for buffer",
      "bad interface encoding: data length too large for buffer",
      "self-encoded value: length too large for buffer",
      "decoding map: length exceeds input size (",
      "decode: corrupted data: non-zero delta for singleton",
  };
  for (std::string_view p : kCodec) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

// Stops the run when an outcome holds a text the decoder should never give.
inline void CheckOutcomes(const std::vector<std::string>& outcomes) {
  for (const std::string& o : outcomes) {
    constexpr std::string_view kError = "error: ";
    if (!std::string_view(o).starts_with(kError)) continue;
    if (!KnownText(std::string_view(o).substr(kError.size()))) {
      std::fprintf(stderr, "unknown decoder text: %s\n", o.c_str());
      std::abort();
    }
  }
}

}  // namespace velmorin::fuzz
