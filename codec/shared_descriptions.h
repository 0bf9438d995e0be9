// One copy of each type description that many streams receive.
//
// Every client built from the same program sends the same descriptions, so a
// server with many connections would otherwise hold the same few records
// once per connection (they are most of what an idle connection holds).
// SharedDescription returns a copy equal to the one given that lives as long
// as the process and is shared by every stream that receives an equal one.
// The process's store is one SharedDescriptions; tests may make their own.
//
// The store is bounded, since a peer chooses what it describes: it takes at
// most kMaxSharedDescriptions descriptions and kMaxSharedBytes bytes in all,
// and none larger than kMaxSharedDescriptionBytes. When it has no room,
// SharedDescription returns null and the stream keeps its own copy, as it
// would without the store: a peer that fills it costs memory that is bounded
// and gains nothing over sending the descriptions to its own stream.
//
// Thread-safe: streams on any thread may call it; what it returns is never
// changed, and lives as long as its store (the process's is never freed).
#pragma once

#include <cstddef>
#include <memory>

#include "codec/description_records.h"

namespace velmorin::codec {

inline constexpr std::size_t kMaxSharedDescriptions = 1024;
inline constexpr std::size_t kMaxSharedBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSharedDescriptionBytes = 4096;

// A store of shared copies. Streams use the process's (Process()); a store
// of its own is for tests.
class SharedDescriptions {
 public:
  SharedDescriptions();
  ~SharedDescriptions();
  SharedDescriptions(const SharedDescriptions&) = delete;
  SharedDescriptions& operator=(const SharedDescriptions&) = delete;

  static SharedDescriptions& Process();

  // The shared copy equal to `description`, or null when the store has no
  // room for it. The copy lives as long as the store.
  const TypeDescription* Share(const TypeDescription& description);

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

// The process's shared copy equal to `description`, or null.
inline const TypeDescription* SharedDescription(const TypeDescription& description) {
  return SharedDescriptions::Process().Share(description);
}

// The bytes a description is counted for in the store's bound.
std::size_t DescriptionFootprint(const TypeDescription& description);

}  // namespace velmorin::codec
