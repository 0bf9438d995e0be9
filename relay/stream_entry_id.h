// The identifier of a history entry in the Redis stream: "E-S", where E is
// the epoch (one lifetime of the chat server's history, counted from 1) and
// S is the message's index in that history plus one. Redis orders stream
// identifiers by E, then S, so the entries of an epoch follow those of the
// epochs before it, in the history's order.
//
// Pure values and functions; no Redis here.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin::relay {

struct StreamEntryId {
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;  // the message's index + 1; 0 only in "E-0", before an epoch's first

  // The entry of the message at `index` of the history in `epoch`.
  static StreamEntryId OfMessage(std::uint64_t epoch, std::size_t index) {
    return {epoch, static_cast<std::uint64_t>(index) + 1};
  }
  // The message's index in its epoch's history (seq >= 1).
  std::size_t index() const { return static_cast<std::size_t>(seq - 1); }

  // "E-S", as Redis writes it.
  std::string ToString() const;

  friend auto operator<=>(const StreamEntryId&, const StreamEntryId&) = default;
};

// "E-S" with two decimal numbers of at most 64 bits; nothing otherwise.
std::optional<StreamEntryId> ParseStreamEntryId(std::string_view text);

}  // namespace velmorin::relay
