// What the C++ decoder makes of stored inputs, for the differential check of
// the three decoders (tests/vectors/differential.py):
//
//   decoder_outcomes FILE...
//
// Each input's first byte chooses the calls (two bits per call, repeating),
// the rest is a peer's stream; calls go on while bytes of the stream are
// left. It is read three times, each time by a fresh decoder: as a server
// reads a client (a Request header, SendMessageArgs, GetHistoryArgs or a
// dropped value), as a client reads a server (a Response header,
// SendMessageReply, GetHistoryReply or a dropped value), and into a record
// with a field of every local kind, call after call. One line per file: its
// name, then the three lists of outcomes ("error: TEXT", "skipped" or the
// value rendered field by field), each outcome in hexadecimal, separated by
// commas; tabs between the columns.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vectors/case_export.h"

namespace {

using velmorin::codec::testing::Target;

Target ServerCall(std::uint8_t selector, std::size_t i) {
  return velmorin::codec::testing::ChosenCall(velmorin::codec::testing::kServerCalls, selector, i);
}

Target ClientCall(std::uint8_t selector, std::size_t i) {
  return velmorin::codec::testing::ChosenCall(velmorin::codec::testing::kClientCalls, selector, i);
}

Target ProbeCall(std::uint8_t, std::size_t) { return Target::kProbe; }

std::string Outcomes(const std::vector<std::uint8_t>& input,
                     Target (*call)(std::uint8_t, std::size_t)) {
  namespace codec = velmorin::codec;
  const std::vector<std::uint8_t> stream(input.begin() + 1, input.end());
  codec::MemorySource source(stream);
  codec::TypeRegistry registry;
  codec::StreamDecoder decoder(source, registry);
  std::string out;
  for (std::size_t i = 0; source.remaining() > 0; ++i) {
    const Target t = call(input[0], i);
    codec::testing::AnyValue value = codec::testing::MakeTarget(t);
    const velmorin::Error e = t == Target::kSkip
                                  ? decoder.SkipValue()
                                  : decoder.ReadValue(*value.type, value.value.get());
    const std::string o = codec::testing::Outcome(e, value, t == Target::kSkip);
    if (!out.empty()) out += ',';
    out += velmorin::vectors::ToHex(std::vector<std::uint8_t>(o.begin(), o.end()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help") {
    std::cerr
        << "usage: decoder_outcomes FILE...\n"
           "Prints, per file, what the C++ decoder reads from it as a server and as a client.\n";
    return argc < 2 ? 2 : 0;
  }
  for (int k = 1; k < argc; ++k) {
    std::ifstream in(argv[k], std::ios::binary);
    if (!in) {
      std::cerr << "decoder_outcomes: cannot read " << argv[k] << "\n";
      return 1;
    }
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::cout << argv[k] << '\t';
    if (!input.empty()) {
      std::cout << Outcomes(input, ServerCall) << '\t' << Outcomes(input, ClientCall) << '\t'
                << Outcomes(input, ProbeCall);
    } else {
      std::cout << "\t\t";
    }
    std::cout << '\n';
  }
  return 0;
}
