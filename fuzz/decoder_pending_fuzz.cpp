// Arbitrary bytes given all at once and one byte at a time: a call that runs
// out of input must take no effect, so both ways give the same outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorin;
  // Each call is repeated after every byte: keep the inputs short.
  if (size == 0 || size > 600) return 0;
  const codec::testing::ByteVector stream(data + 1, data + size);
  const std::vector<codec::testing::Target> script = fuzz::Script(data[0], size / 2 + 2);
  codec::TypeRegistry& registry = codec::TypeRegistry::Process();
  const auto whole = codec::testing::RunAllAtOnce(stream, script, registry);
  const auto bytewise = codec::testing::RunByteByByte(stream, script, registry);
  fuzz::CheckOutcomes(whole);
  if (whole != bytewise) {
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (whole[i] != bytewise[i]) {
        std::fprintf(stderr, "call %zu: all at once \"%s\", byte by byte \"%s\"\n", i,
                     whole[i].c_str(), bytewise[i].c_str());
      }
    }
    __builtin_trap();
  }
  return 0;
}
