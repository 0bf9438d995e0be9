// The table of peer streams that the decoder tests run: the byte examples of
// the protocol, the edge cases of reading and skipping, and one case for every
// failure text. Each case is a stream and a script of calls with the outcome
// expected from each; where a failure can leave the stream usable, the script
// goes on to read a value after it.
//
// The same table runs with the stream given all at once and revealed one byte
// at a time (tests/decoder/pending_source_test.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {

struct DecoderCase {
  std::string name;
  ByteVector stream;
  std::vector<Step> steps;
  // Types the process has numbered before the stream is read (for the names
  // that some texts render).
  std::function<void(TypeRegistry&)> setup = nullptr;
};

const std::vector<DecoderCase>& AllDecoderCases();

// Rendering of a Request header / SendMessageArgs value.
std::string Req(std::string_view method, std::uint64_t seq);
std::string Args(std::string_view sender, std::string_view content);

}  // namespace velmorin::codec::testing
