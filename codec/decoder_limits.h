// The limits a StreamDecoder reads a peer's stream under. The defaults are the
// protocol's: a peer may rely on every stream within them being read, and on
// everything beyond them failing with the texts of codec/error_texts.h.
// Tests and tools may give other limits; the server uses the defaults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/message_framing.h"

namespace velmorin::codec {

struct DecoderLimits {
  // A message's payload is shorter than this ("invalid message length").
  std::uint64_t message_length = kMessageSizeLimit;
  // Texts, byte strings and the parts of an interface value are shorter than this.
  std::uint64_t value_length = kMessageSizeLimit;
  // Messages at least this long are taken from the source piece by piece, so
  // that a false length costs memory only for bytes that really arrive.
  std::size_t message_piece = 10 * 1024 * 1024;
  // A list's count times its local element size stays at or below this.
  std::uint64_t list_bytes = kMessageSizeLimit;
  // Storage first made for a list, in bytes (at least one element); it grows
  // as the elements arrive.
  std::uint64_t list_first_reserve = 10 * 1024 * 1024;
  // Deepest level skip-rule making reaches ("invalid nesting depth").
  int skip_nesting = 10000;
  // Deepest nesting of local records being read or planned.
  int local_nesting = 1000;
};

}  // namespace velmorin::codec
