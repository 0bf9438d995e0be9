/*
 * Converts stream identifiers to and from their text form, refusing text that is not exactly two
 * numbers around a dash.
 */
#include "relay/stream_entry_id.h"

#include <charconv>

namespace velmorin::relay {

namespace {

bool ParseNumber(std::string_view digits, std::uint64_t& value) {
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  // Requiring the whole text to be consumed refuses "5-3-1", whose second part stops at a dash; a
  // number beyond 64 bits sets `ec`.
  return ec == std::errc() && at == end;
}

}  // namespace

std::string StreamEntryId::ToString() const {
  return std::to_string(epoch) + "-" + std::to_string(seq);
}

std::optional<StreamEntryId> ParseStreamEntryId(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  StreamEntryId id;
  if (!ParseNumber(text.substr(0, dash), id.epoch) || !ParseNumber(text.substr(dash + 1), id.seq)) {
    return std::nullopt;
  }
  return id;
}

}  // namespace velmorin::relay
