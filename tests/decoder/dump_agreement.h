// The dump against the decoder: both read the same stream, the decoder by
// calling SkipValue until a call fails or the stream ends, the dump to its
// first failure. They must agree on whether the stream is accepted, on the
// failure text and on the byte where reading stopped; so must walks that pass
// over parts of each value unreported. Shared by the agreement test and its
// fuzz target.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "client/wire_dump.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/type_registry.h"
#include "codec/value_walker.h"

namespace velmorin::codec::testing {

struct StreamReading {
  std::string error;  // empty: read to its end
  std::uint64_t stopped_at = 0;
  friend bool operator==(const StreamReading&, const StreamReading&) = default;
};

inline StreamReading DecoderReading(Bytes stream, TypeRegistry& registry) {
  MemorySource source(stream);
  StreamDecoder decoder(source, registry);
  for (;;) {
    const std::uint64_t before = source.Tell();
    const Error e = decoder.SkipValue();
    if (!e) continue;
    const bool ended = e.text() == "EOF" && source.Tell() == before && source.remaining() == 0;
    return {ended ? std::string() : e.text(), source.Tell()};
  }
}

inline StreamReading DumpReading(Bytes stream, TypeRegistry& registry) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(stream.data()), stream.size()));
  std::ostringstream out;
  const client::DumpOutcome outcome = client::DumpStream(in, out, &registry);
  return {outcome.error.text(), outcome.bytes};
}

// A walk that passes over parts of each value unreported: every record, list,
// array and map at once (kNowhere), or the first element of every list and
// array (kFirstElements). Passing over must check exactly what skipping
// checks.
enum class PassOver { kNowhere, kFirstElements };

class PassingVisitor final : public ValueVisitor {
 public:
  explicit PassingVisitor(PassOver mode) : mode_(mode) {}
  bool Descend(const WalkItem&) override { return mode_ != PassOver::kNowhere; }
  std::uint64_t PassFirst(const WalkItem&) override { return 1; }

 private:
  PassOver mode_;
};

inline StreamReading WalkReading(Bytes stream, TypeRegistry& registry, PassOver mode) {
  MemorySource source(stream);
  StreamDecoder decoder(source, registry);
  PassingVisitor visitor(mode);
  for (;;) {
    const WalkResult r = decoder.WalkValue(visitor);
    if (!r.error) continue;
    return {r.end_of_stream ? std::string() : r.error.text(), source.Tell()};
  }
}

}  // namespace velmorin::codec::testing
