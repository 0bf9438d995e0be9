// Which epoch the relay appends to, decided when it starts or when it sees
// the chat server's history replaced (shorter than before, or different in
// what it held: the server is a new process).
//
// The stream's last epoch E, with entries E-1 ... E-s, continues when those
// entries are exactly the first s messages of the server's history now: the
// relay then appends from message s on. Otherwise the history is another
// one and the relay starts epoch E+1 from message 0 (and writes its opening
// entry, see history_stream.h). An empty stream starts epoch 1; an epoch
// with no message yet goes on. Two relays that decide alike, at any moment, reach the same
// epoch, since every input is the stream's and the server's.
//
// One more rule: a relay that was appending to epoch E and saw the history
// replaced knows that E has ended, so when the stream's last epoch is still
// E it starts E+1 whatever the entries hold (the new history may begin as
// the old one did). When another relay has already started E+1, E+1 is the
// last epoch and is compared as above.
//
// Reading: the last entry first, then, only when it is in place (s at most
// the history's length, and equal to message s-1), the epoch's entries from
// its start in slices, stopping at the first that differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/error.h"
#include "relay/history_stream.h"
#include "shared/message.h"

namespace velmorin::relay {

struct EpochChoice {
  std::uint64_t epoch = 1;
  std::size_t next = 0;    // the index of the first message to append
  bool continued = false;  // an epoch already in the stream
  friend bool operator==(const EpochChoice&, const EpochChoice&) = default;
};

// Entries read at a time while comparing an epoch with the history.
inline constexpr std::uint64_t kCompareSlice = 1000;

// `ended_epoch`: the epoch this relay was appending when it saw the history
// replaced, or 0 (at start). Fails only when the stream cannot be read, or
// when its last epoch is the largest that an identifier can hold.
Error DecideEpoch(HistoryStream& stream, const std::vector<shared::Message>& history,
                  std::uint64_t ended_epoch, EpochChoice& choice);

}  // namespace velmorin::relay
