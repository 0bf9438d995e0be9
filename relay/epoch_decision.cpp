#include "relay/epoch_decision.h"

#include <algorithm>
#include <limits>

namespace velmorin::relay {

namespace {

// Whether entries E-1 ... E-s are the first s messages of `history` (the
// last one, E-s, has been compared already).
Error EpochIsPrefix(HistoryStream& stream, const std::vector<shared::Message>& history,
                    const StreamEntryId& last, bool& prefix) {
  prefix = false;
  std::vector<StreamEntry> entries;
  for (std::uint64_t from = 1; from < last.seq; from += kCompareSlice) {
    const std::uint64_t to = std::min(last.seq - 1, from + kCompareSlice - 1);
    entries.clear();
    if (Error e = stream.Range(last.epoch, from, to, entries)) return e;
    if (entries.size() != to - from + 1) return {};  // a gap: not this history
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const StreamEntry& entry = entries[i];
      if (entry.id != StreamEntryId{last.epoch, from + i}) return {};
      if (entry.message != history[entry.id.index()]) return {};
    }
  }
  prefix = true;
  return {};
}

}  // namespace

Error DecideEpoch(HistoryStream& stream, const std::vector<shared::Message>& history,
                  std::uint64_t ended_epoch, EpochChoice& choice) {
  std::optional<StreamEntry> last;
  if (Error e = stream.Last(last)) return e;
  if (!last) {
    choice = {1, 0, false};
    return {};
  }
  const StreamEntryId top = last->id;
  // An epoch that holds no message yet (only its opening entry E-0) goes on
  // with any history: nothing of it says otherwise.
  bool continues =
      top.epoch != ended_epoch &&
      (top.seq == 0 || (top.seq <= history.size() && last->message == history[top.index()]));
  if (continues) {
    if (Error e = EpochIsPrefix(stream, history, top, continues)) return e;
  }
  if (continues) {
    choice = {top.epoch, static_cast<std::size_t>(top.seq), true};
    return {};
  }
  if (top.epoch == std::numeric_limits<std::uint64_t>::max()) {
    return Error::Text("the stream's last entry " + top.ToString() +
                       " leaves no epoch to start after it");
  }
  choice = {top.epoch + 1, 0, false};
  return {};
}

}  // namespace velmorin::relay
