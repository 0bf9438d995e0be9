// Arbitrary bytes given all at once and one byte at a time: a call that runs
// out of input must take no effect, so both ways give the same outcomes.
// The checks themselves are in fuzz_checks.h, where the tests replay them on
// the kept findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = velmorin::fuzz::CheckPendingEquivalence(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
