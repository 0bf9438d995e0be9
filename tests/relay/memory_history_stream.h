// A history stream in memory for the relay's unit tests: entries kept in
// identifier order, appends refused at or below the last identifier taken
// (as Redis does), and a count of the reads made.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "relay/history_stream.h"

namespace velmorin::relay::testing {

class MemoryHistoryStream final : public HistoryStream {
 public:
  std::vector<StreamEntry> entries;
  StreamEntryId last_taken;
  std::string fail_with;  // when not empty, every call fails with it
  int ranges_read = 0;
  std::uint64_t entries_read = 0;

  void Add(StreamEntryId id, shared::Message message) {
    entries.push_back({id, std::move(message)});
    last_taken = std::max(last_taken, id);
  }

  Error Last(std::optional<StreamEntry>& last) override {
    if (!fail_with.empty()) return Error::Text(fail_with);
    last.reset();
    if (!entries.empty()) last = entries.back();
    return {};
  }

  Error Range(std::uint64_t epoch, std::uint64_t from_seq, std::uint64_t to_seq,
              std::vector<StreamEntry>& out) override {
    if (!fail_with.empty()) return Error::Text(fail_with);
    ++ranges_read;
    for (const StreamEntry& entry : entries) {
      if (entry.id >= StreamEntryId{epoch, from_seq} && entry.id <= StreamEntryId{epoch, to_seq}) {
        out.push_back(entry);
        ++entries_read;
      }
    }
    return {};
  }

  Error BeginEpoch(std::uint64_t epoch) override {
    if (!fail_with.empty()) return Error::Text(fail_with);
    if (StreamEntryId{epoch, 0} > last_taken) Add({epoch, 0}, {});
    return {};
  }

  Error Append(std::uint64_t epoch, std::size_t first, const std::vector<shared::Message>& messages,
               std::vector<AppendResult>& results) override {
    results.clear();
    if (!fail_with.empty()) return Error::Text(fail_with);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const StreamEntryId id = StreamEntryId::OfMessage(epoch, first + i);
      if (id <= last_taken) {
        results.push_back(AppendResult::kPresent);
        continue;
      }
      Add(id, messages[i]);
      results.push_back(AppendResult::kAppended);
    }
    return {};
  }
};

}  // namespace velmorin::relay::testing
