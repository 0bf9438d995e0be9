// The gateway's one store of rendered messages: the bytes of each event, its
// JSON cut out by position, pages of JSON, and readers that read while the
// writer appends.
#include "web/history_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace velmorin::web {
namespace {

// Each index gives a different text, and its length grows with the digits, so a message cut out at
// a wrong position can't compare equal.
std::string JsonOf(std::size_t i) { return "{\"n\":" + std::to_string(i) + "}"; }

TEST(HistoryStoreTest, KeepsEachEventWithItsIndexAndJson) {
  HistoryStore store(3);
  EXPECT_EQ(store.epoch(), 3u);
  store.Append(R"({"Sender":"ann","Content":"hi"})");
  store.Append("");
  store.Append(std::string(300u << 10, 'x'));  // longer than a block
  store.Append("[]");
  EXPECT_EQ(store.appended(), 4u);
  EXPECT_EQ(store.published(), 0u) << "nothing is visible before Publish";
  store.Publish();
  ASSERT_EQ(store.published(), 4u);
  EXPECT_EQ(store.Event(0), "id: 0\ndata: {\"Sender\":\"ann\",\"Content\":\"hi\"}\n\n");
  EXPECT_EQ(store.Event(1), "id: 1\ndata: \n\n");
  EXPECT_EQ(store.Json(1), "");
  EXPECT_EQ(store.Json(2).size(), 300u << 10);
  EXPECT_EQ(store.Event(3), "id: 3\ndata: []\n\n");
  // BytesBefore(i) sums the whole events before i, framing included, not just their JSON. One past
  // the last index is valid too: BytesBefore(4) is the total of all four.
  EXPECT_EQ(store.BytesBefore(0), 0u);
  EXPECT_EQ(store.BytesBefore(1), store.Event(0).size());
  EXPECT_EQ(store.BytesBefore(4), store.BytesBefore(3) + store.Event(3).size());
}

TEST(HistoryStoreTest, IndexesAcrossSegmentsAndBlocks) {
  HistoryStore store;
  constexpr std::size_t kCount = 70'000;  // past several index segments
  for (std::size_t i = 0; i < kCount; ++i) store.Append(JsonOf(i));
  store.Publish();
  // A sum kept by the test itself, so that BytesBefore is checked against the event sizes and not
  // against its own earlier answers.
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(store.Json(i), JsonOf(i)) << i;
    ASSERT_EQ(store.Event(i), "id: " + std::to_string(i) + "\ndata: " + JsonOf(i) + "\n\n");
    ASSERT_EQ(store.BytesBefore(i), bytes) << i;
    bytes += store.Event(i).size();
  }
  EXPECT_GT(store.MemoryBytes(), bytes);
  // Allows twice the event bytes, plus 64 bytes a message for whatever the store keeps besides
  // them.
  EXPECT_LT(store.MemoryBytes(), 2 * bytes + 64 * kCount);
}

struct PageCase {
  // `after` is the index of the first message on the page, not of the last one seen: after 1 with
  // limit 2 gives messages 1 and 2. `known` cuts the page off even where the store has published
  // more.
  std::size_t after, limit, known;
  const char* json;
};

TEST(HistoryStoreTest, PagesOfJson) {
  HistoryStore store;
  for (std::size_t i = 0; i < 5; ++i) store.Append(JsonOf(i));
  store.Publish();
  for (const PageCase& test : {
           PageCase{0, 100, 5, R"([{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}])"},
           PageCase{1, 2, 5, R"([{"n":1},{"n":2}])"},
           PageCase{3, 100, 5, R"([{"n":3},{"n":4}])"},
           PageCase{0, 0, 5, "[]"},
           PageCase{5, 1, 5, "[]"},
           PageCase{99, 1, 5, "[]"},
           PageCase{0, 100, 2, R"([{"n":0},{"n":1}])"},  // only what is known
           PageCase{0, 100, 0, "[]"},
       }) {
    EXPECT_EQ(store.JsonArray(test.after, test.limit, test.known), test.json)
        << test.after << " " << test.limit << " " << test.known;
  }
}

// Readers on other threads read every published message while the writer
// goes on appending (run under ThreadSanitizer as a concurrency suite).
TEST(HistoryStoreConcurrencyTest, ReadersSeeWhatIsPublishedWhileTheWriterAppends) {
  HistoryStore store;
  constexpr std::size_t kCount = 20'000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<std::size_t> checked{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t seen = 0;
      // `done` is set after the last Publish, and it is loaded first here, so a reader that finds
      // it true then reads the final count and can't leave early with messages unread.
      while (!done.load() || seen < store.published()) {
        const std::size_t now = store.published();
        for (; seen < now; ++seen) {
          // A mismatch returns without adding to `checked`, which leaves the total short of 3 *
          // kCount and fails the test on the main thread.
          if (store.Json(seen) != JsonOf(seen)) return;
        }
      }
      checked.fetch_add(seen);
    });
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    store.Append(JsonOf(i));
    // Published counts go 1, 8, 15 and so on, so up to six appended messages at a time are not yet
    // visible to the readers.
    if (i % 7 == 0) store.Publish();
  }
  store.Publish();
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(checked.load(), 3 * kCount);
}

}  // namespace
}  // namespace velmorin::web
