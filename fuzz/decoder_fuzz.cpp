// Arbitrary bytes as a peer's stream, read call after call the way the
// serving loop reads it (headers, argument records, dropped values).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorin;
  if (size == 0) return 0;
  const codec::testing::ByteVector stream(data + 1, data + size);
  codec::MemorySource source(stream);
  codec::StreamDecoder decoder(source);
  std::vector<std::string> outcomes;
  // Every call takes at least one byte unless the stream has ended.
  for (std::size_t i = 0; source.remaining() > 0; ++i) {
    const codec::testing::Target t = fuzz::CallOf(data[0], i);
    codec::testing::AnyValue value = codec::testing::MakeTarget(t);
    const std::uint64_t before = source.Tell();
    Error e = t == codec::testing::Target::kSkip ? decoder.SkipValue()
                                                  : decoder.ReadValue(*value.type, value.value.get());
    if (decoder.NeedsInput() || source.Tell() == before) __builtin_trap();
    outcomes.push_back(codec::testing::Outcome(e, value, t == codec::testing::Target::kSkip));
  }
  // The same bytes read as records with a field of every local kind.
  codec::MemorySource again(stream);
  codec::StreamDecoder probe_decoder(again);
  for (std::size_t i = 0; again.remaining() > 0; ++i) {
    codec::testing::AnyValue value = codec::testing::MakeTarget(codec::testing::Target::kProbe);
    const std::uint64_t before = again.Tell();
    Error e = probe_decoder.ReadValue(*value.type, value.value.get());
    if (probe_decoder.NeedsInput() || again.Tell() == before) __builtin_trap();
    outcomes.push_back(codec::testing::Outcome(e, value, false));
  }
  fuzz::CheckOutcomes(outcomes);
  return 0;
}
