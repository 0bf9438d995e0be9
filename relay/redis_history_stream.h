// The history stream kept in Redis under one key: entries read with XRANGE
// and XREVRANGE, appended with XADD under identifiers of our choosing,
// each with the fields Sender and Content (other fields are passed over;
// a missing one reads as empty).
//
// An XADD that Redis refuses is looked at once more: when the last identifier
// the stream has taken (its last entry's, or a later one since deleted) is at
// or above the identifier, another relay (or an earlier try)
// has been there first and the message counts as present; any other refusal
// is a failure whose text is Redis's.
//
// Borrows the connection; one owner at a time.
#pragma once

#include <string>

#include "relay/history_stream.h"
#include "relay/redis_connection.h"

namespace velmorin::relay {

inline constexpr std::string_view kDefaultStreamKey = "velmorin:history";

// Appends sent in one round trip.
inline constexpr std::size_t kAppendSlice = 1000;

class RedisHistoryStream final : public HistoryStream {
 public:
  RedisHistoryStream(RedisConnection& connection, std::string key)
      : connection_(connection), key_(std::move(key)) {}

  Error Last(std::optional<StreamEntry>& last) override;
  Error Range(std::uint64_t epoch, std::uint64_t from_seq, std::uint64_t to_seq,
              std::vector<StreamEntry>& entries) override;
  Error BeginEpoch(std::uint64_t epoch) override;
  Error Append(std::uint64_t epoch, std::size_t first, const std::vector<shared::Message>& messages,
               std::vector<AppendResult>& results) override;

 private:
  Error AppendSlice(std::uint64_t epoch, std::size_t first, const shared::Message* messages,
                    std::size_t count, std::vector<AppendResult>& results);
  // The last identifier the stream has taken; 0-0 when there is no stream.
  Error LastGeneratedId(StreamEntryId& id);

  RedisConnection& connection_;
  const std::string key_;
};

// Reads the entries of an XRANGE, XREVRANGE or one stream of an XREAD reply
// (an array of [id, [field, value, ...]]); fails naming `command` when the
// reply is not of that shape.
Error ReadStreamEntries(const redisReply& reply, std::string_view command,
                        std::vector<StreamEntry>& entries);

}  // namespace velmorin::relay
