// What the relay and the epoch decision need of the stream that holds the
// history: its last entry, a range of an epoch's entries, and appends.
//
// An entry is one chat message under its identifier (see stream_entry_id.h),
// with the fields Sender and Content; and each epoch opens with an entry E-0
// that holds no message (its one field is Epoch), so that readers see a new
// epoch, empty as a restarted chat server is, before its first message. RedisHistoryStream
// (redis_history_stream.h) is the real one; the tests use one in memory.
//
// Failures are values: an Error says why the stream could not be read or
// written (the connection, or an answer that is not a stream's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/error.h"
#include "relay/stream_entry_id.h"
#include "shared/message.h"

namespace velmorin::relay {

struct StreamEntry {
  StreamEntryId id;
  shared::Message message;
  friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

// How an append ended, for each message handed to Append.
enum class AppendResult {
  kAppended,  // the entry is new
  kPresent,   // the stream already held that identifier or a later one: nothing written
};

class HistoryStream {
 public:
  virtual ~HistoryStream() = default;

  // The stream's last entry; nothing when the stream is empty or missing.
  virtual Error Last(std::optional<StreamEntry>& last) = 0;

  // The entries of `epoch` with seq from `from_seq` to `to_seq` (both
  // included), in order.
  virtual Error Range(std::uint64_t epoch, std::uint64_t from_seq, std::uint64_t to_seq,
                      std::vector<StreamEntry>& entries) = 0;

  // Writes the entry E-0 that opens `epoch`, unless the stream holds it or
  // a later one already.
  virtual Error BeginEpoch(std::uint64_t epoch) = 0;

  // Appends `messages` as the entries of `epoch` from the one of message
  // `first` on, in order. `results` gets one result for each message that
  // was handled: on a failure, the messages from results.size() on were not
  // (or not surely) written and the Error says why.
  virtual Error Append(std::uint64_t epoch, std::size_t first,
                       const std::vector<shared::Message>& messages,
                       std::vector<AppendResult>& results) = 0;
};

}  // namespace velmorin::relay
