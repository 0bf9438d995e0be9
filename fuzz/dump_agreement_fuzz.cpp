// Arbitrary bytes as a captured stream: `velmorin dump` and the decoder must
// read it alike, accepting or failing with the same text at the same byte.
// The checks themselves are in fuzz_checks.h, where the tests replay them on
// the kept findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = velmorin::fuzz::CheckDumpAgreement(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
