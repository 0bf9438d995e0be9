// The gateway's one copy of one chat history: every message kept once, as the
// bytes of its event ("id: N\ndata: JSON\n\n"), from which its JSON is a view.
// The event streams write those bytes as they are, and the JSON API cuts the
// JSON out of them by position, so a message costs its rendered text and a
// small index entry, whatever number of streams and answers use it.
//
// Append-only: a message's bytes never move or change once appended, and the
// first size() entries are immutable once published. One writer appends and
// then publishes (Publish); any thread may read the entries below the count
// it has seen published (published(), or a count handed to it by a thread
// that has), at the same time as the writer appends more. Reading above that
// count is undefined. A store belongs to one history: when the history is
// replaced (a restarted server) the writer starts a new store with the next
// epoch, and readers that hold the old one keep it alive through their
// shared_ptr until they let go of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::web {

class HistoryStore {
 public:
  explicit HistoryStore(std::uint64_t epoch = 0) : epoch_(epoch) {}
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Which history this is: a replaced history has a higher epoch.
  std::uint64_t epoch() const { return epoch_; }

  // Writer only: appends the message whose JSON is `json` (not yet
  // published), and the count of messages appended so far.
  void Append(std::string_view json);
  std::size_t appended() const { return appended_; }
  // Writer only: makes every message appended so far visible to readers.
  void Publish() { published_.store(appended_, std::memory_order_release); }

  // Any thread: the messages published.
  std::size_t published() const { return published_.load(std::memory_order_acquire); }

  // The rendered event of message `index`, and its JSON within it.
  std::string_view Event(std::size_t index) const;
  std::string_view Json(std::size_t index) const;
  // The bytes of the events before message `index` (0 for index 0).
  std::uint64_t BytesBefore(std::size_t index) const;

  // At most `limit` messages from index `after` on, of the first `known`, as
  // a JSON array.
  std::string JsonArray(std::size_t after, std::size_t limit, std::size_t known) const;

  // The bytes held for messages and their index, for the metrics and tests.
  // Any thread.
  std::size_t MemoryBytes() const { return memory_bytes_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    const char* event = nullptr;
    std::uint32_t size = 0;
    std::uint32_t json_offset = 0;  // past "id: N\ndata: "
    std::uint64_t bytes_end = 0;    // bytes of events 0..index
  };
  // The index grows in segments that never move: segment k holds
  // kFirstSegment << k entries, so 40 of them hold any history.
  static constexpr std::size_t kFirstSegment = 1024;
  static constexpr std::size_t kSegments = 40;
  // Event bytes go into blocks of this size, a longer event into its own.
  static constexpr std::size_t kBlockBytes = 256u << 10;

  const Entry& At(std::size_t index) const;

  const std::uint64_t epoch_;
  std::array<std::unique_ptr<Entry[]>, kSegments> segments_;
  std::atomic<std::size_t> published_{0};
  // Writer only.
  std::size_t appended_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_free_ = nullptr;  // the unused part of the newest block
  std::size_t block_left_ = 0;
  std::atomic<std::size_t> memory_bytes_{0};
};

}  // namespace velmorin::web
