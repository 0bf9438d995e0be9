// What the decoder fuzz targets do with one input: its first byte chooses
// the calls (two bits per call: a Request header, SendMessageArgs,
// GetHistoryArgs, or SkipValue, repeating), the rest is the peer's stream.
//
// Every failure text must be one of the decoder's texts (codec/error_texts.h):
// an unknown text stops the run, since texts reach peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error_texts.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::fuzz {

using codec::testing::Target;

inline Target CallOf(std::uint8_t selector, std::size_t index) {
  return codec::testing::ChosenCall(codec::testing::kServerCalls, selector, index);
}

inline std::vector<Target> Script(std::uint8_t selector, std::size_t calls) {
  std::vector<Target> script;
  for (std::size_t i = 0; i < calls; ++i) script.push_back(CallOf(selector, i));
  return script;
}

// The first outcome whose failure text is not one of the decoder's, or empty.
inline std::string UnknownText(const std::vector<std::string>& outcomes) {
  constexpr std::string_view kError = "error: ";
  for (const std::string& o : outcomes) {
    if (!std::string_view(o).starts_with(kError)) continue;
    if (!codec::texts::IsDecoderText(std::string_view(o).substr(kError.size()))) {
      return "unknown decoder text: " + o;
    }
  }
  return {};
}

}  // namespace velmorin::fuzz
