// Arbitrary bytes as a peer's stream, read call after call the way the
// serving loop reads it (headers, argument records, dropped values).
// The checks themselves are in fuzz_checks.h, where the tests replay them on
// the kept findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = velmorin::fuzz::CheckDecoderCalls(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
