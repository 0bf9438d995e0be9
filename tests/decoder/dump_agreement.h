// The dump against the decoder: both read the same stream, the decoder by
// calling SkipValue until a call fails or the stream ends, the dump to its
// first failure. They must agree on whether the stream is accepted, on the
// failure text and on the byte where reading stopped. Shared by the
// agreement test and its fuzz target.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "client/wire_dump.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/type_registry.h"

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

}  // namespace velmorin::codec::testing
