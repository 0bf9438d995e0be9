/*
 * Stores chat history as Redis stream entries and reads it back, with every command going through
 * the borrowed connection. Last and Range send a read command and pass the reply to
 * ReadStreamEntries, which checks its shape before using it. BeginEpoch and Append write under
 * explicit identifiers, so repeating a write cannot add a second entry. When Redis refuses such a
 * write, LastGeneratedId tells whether the stream has already reached that identifier or the
 * refusal is a real failure.
 */
#include "relay/redis_history_stream.h"

#include <algorithm>

namespace velmorin::relay {

namespace {

Error Unexpected(std::string_view command, std::string_view what) {
  return Error::Text("unexpected answer of Redis to " + std::string(command) + ": " +
                     std::string(what));
}

// A reply that Redis sent as an error, as a failure naming the command.
Error Refused(std::string_view command, const redisReply& reply) {
  return Error::Text("Redis refused " + std::string(command) + ": " +
                     std::string(ReplyText(reply)));
}

bool IsText(const redisReply* reply) {
  return reply != nullptr &&
         (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS);
}

}  // namespace

// Adds to `entries` without clearing it; a nil reply adds nothing. After a failure the entries
// read so far remain, and the last one may be incomplete because it is added before its fields are
// checked.
Error ReadStreamEntries(const redisReply& reply, std::string_view command,
                        std::vector<StreamEntry>& entries) {
  if (reply.type == REDIS_REPLY_ERROR) return Refused(command, reply);
  if (reply.type == REDIS_REPLY_NIL) return {};
  if (reply.type != REDIS_REPLY_ARRAY) return Unexpected(command, "not a list of entries");
  entries.reserve(entries.size() + reply.elements);
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply* entry = reply.element[i];
    if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements != 2 ||
        !IsText(entry->element[0])) {
      return Unexpected(command, "an entry is not an identifier and its fields");
    }
    const auto id = ParseStreamEntryId(ReplyText(*entry->element[0]));
    if (!id) return Unexpected(command, "an entry's identifier is not E-S");
    StreamEntry& out = entries.emplace_back();
    out.id = *id;
    const redisReply* fields = entry->element[1];
    if (fields == nullptr || fields->type == REDIS_REPLY_NIL) continue;  // fields gone
    if (fields->type != REDIS_REPLY_ARRAY || fields->elements % 2 != 0) {
      return Unexpected(command, "an entry's fields are not names and values");
    }
    for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
      const redisReply* name = fields->element[f];
      const redisReply* value = fields->element[f + 1];
      if (!IsText(name) || !IsText(value)) {
        return Unexpected(command, "an entry's field is not a text");
      }
      if (ReplyText(*name) == "Sender") {
        out.message.Sender.assign(ReplyText(*value));
      } else if (ReplyText(*name) == "Content") {
        out.message.Content.assign(ReplyText(*value));
      }
    }
  }
  return {};
}

Error RedisHistoryStream::LastGeneratedId(StreamEntryId& id) {
  id = {};
  RedisReply reply;
  if (Error e = connection_.Run({"XINFO", "STREAM", key_}, reply)) return e;
  if (reply->type == REDIS_REPLY_ERROR) return {};  // no stream: nothing generated
  if (reply->type != REDIS_REPLY_ARRAY) return Unexpected("XINFO STREAM", "not a list");
  // The reply is a flat list in which names and values alternate, hence the step of two.
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* name = reply->element[i];
    const redisReply* value = reply->element[i + 1];
    if (IsText(name) && ReplyText(*name) == "last-generated-id" && IsText(value)) {
      const auto parsed = ParseStreamEntryId(ReplyText(*value));
      if (!parsed) return Unexpected("XINFO STREAM", "its last-generated-id is not E-S");
      id = *parsed;
      return {};
    }
  }
  return Unexpected("XINFO STREAM", "no last-generated-id");
}

// Reads backwards from the highest identifier and stops after one entry. It sees only entries
// still in the stream, while LastGeneratedId also counts deleted ones. An empty stream leaves
// `last` empty and is no failure.
Error RedisHistoryStream::Last(std::optional<StreamEntry>& last) {
  last.reset();
  RedisReply reply;
  if (Error e = connection_.Run({"XREVRANGE", key_, "+", "-", "COUNT", "1"}, reply)) return e;
  std::vector<StreamEntry> entries;
  if (Error e = ReadStreamEntries(*reply, "XREVRANGE", entries)) return e;
  if (!entries.empty()) last = std::move(entries.front());
  return {};
}

// Both ends are inclusive: epoch 2 with 3 and 5 asks for 2-3 to 2-5, at most three entries. They
// are added after whatever `entries` already holds.
Error RedisHistoryStream::Range(std::uint64_t epoch, std::uint64_t from_seq, std::uint64_t to_seq,
                                std::vector<StreamEntry>& entries) {
  RedisReply reply;
  if (Error e = connection_.Run({"XRANGE", key_, StreamEntryId{epoch, from_seq}.ToString(),
                                 StreamEntryId{epoch, to_seq}.ToString()},
                                reply)) {
    return e;
  }
  return ReadStreamEntries(*reply, "XRANGE", entries);
}

// Writes the marker entry E-0, which sorts just below the epoch's first message, E-1.
Error RedisHistoryStream::BeginEpoch(std::uint64_t epoch) {
  const StreamEntryId id{epoch, 0};
  RedisReply reply;
  if (Error e =
          connection_.Run({"XADD", key_, id.ToString(), "Epoch", std::to_string(epoch)}, reply)) {
    return e;
  }
  if (reply->type != REDIS_REPLY_ERROR) return {};
  StreamEntryId top;
  if (Error e = LastGeneratedId(top)) return e;
  // For epoch 3, a top of 3-7 means the epoch has already begun and counts as success; a top of
  // 2-9 is below 3-0, so the refusal had another cause and is reported.
  if (top < id) return Refused("XADD " + id.ToString(), *reply);
  return {};
}

// Cuts the messages into slices sent one after another: 2500 messages go as 1000, 1000 and 500.
// `results` grows in message order, so after a failure it covers the leading messages whose
// outcome is known.
Error RedisHistoryStream::Append(std::uint64_t epoch, std::size_t first,
                                 const std::vector<shared::Message>& messages,
                                 std::vector<AppendResult>& results) {
  results.clear();
  results.reserve(messages.size());
  for (std::size_t at = 0; at < messages.size(); at += kAppendSlice) {
    const std::size_t count = std::min(kAppendSlice, messages.size() - at);
    if (Error e = AppendSlice(epoch, first + at, messages.data() + at, count, results)) return e;
  }
  return {};
}

Error RedisHistoryStream::AppendSlice(std::uint64_t epoch, std::size_t first,
                                      const shared::Message* messages, std::size_t count,
                                      std::vector<AppendResult>& results) {
  std::vector<RedisCommand> commands;
  commands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    commands.push_back({"XADD", key_, StreamEntryId::OfMessage(epoch, first + i).ToString(),
                        "Sender", messages[i].Sender, "Content", messages[i].Content});
  }
  std::vector<RedisReply> replies;
  const Error sent = connection_.RunAll(commands, replies);
  // Whether the stream is past an identifier Redis refused is asked once
  // per slice, when the first refusal is met.
  std::optional<StreamEntryId> top;
  // Replies are walked even if the round trip failed midway, so that the appends Redis did answer
  // are still recorded in `results`.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const redisReply& reply = *replies[i];
    if (reply.type != REDIS_REPLY_ERROR) {
      if (!IsText(&reply)) return Unexpected("XADD", "not an identifier");
      results.push_back(AppendResult::kAppended);
      continue;
    }
    const StreamEntryId id = StreamEntryId::OfMessage(epoch, first + i);
    if (!top) {
      if (Error e = LastGeneratedId(top.emplace())) return e;
    }
    // With `first` 4, the slice's first message has identifier E-5. A top of E-9 makes it present,
    // while a top of E-4 makes the refusal a failure.
    if (*top < id) return Refused("XADD " + id.ToString(), reply);
    results.push_back(AppendResult::kPresent);
  }
  // Empty when every command was answered, otherwise the connection's failure.
  return sent;
}

}  // namespace velmorin::relay
