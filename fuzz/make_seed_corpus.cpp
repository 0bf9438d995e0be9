// Writes the seed corpus of the decoder fuzz targets: every stream of the
// decoder test table (the protocol's byte examples among them), each behind
// the byte that selects the calls its script makes.
#include <cstdio>
#include <fstream>
#include <string>

#include "decoder/decoder_cases.h"

int main(int argc, char** argv) {
  using namespace velmorin::codec::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const DecoderCase& c : AllDecoderCases()) {
    std::uint8_t selector = 0;
    for (std::size_t i = 0; i < c.steps.size() && i < 4; ++i) {
      int call = 3;  // anything else is dropped
      switch (c.steps[i].target) {
        case Target::kRequest: call = 0; break;
        case Target::kSendArgs: call = 1; break;
        case Target::kGetArgs: call = 2; break;
        default: break;
      }
      selector |= static_cast<std::uint8_t>(call << (2 * i));
    }
    std::ofstream out(std::string(argv[1]) + "/seed_" + std::to_string(n++), std::ios::binary);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(c.stream.data()), static_cast<std::streamsize>(c.stream.size()));
  }
  std::printf("%d seeds\n", n);
  return 0;
}
