/*
 * Keeps one unchanging copy of each distinct type description and hands out pointers to it. Share
 * measures and hashes the description before it takes the lock, then searches the bucket of that
 * hash and returns the equal copy or, if the bounds allow, adds one. Kept copies are not removed
 * or replaced, which is what lets callers hold the pointers without a lock.
 */
#include "codec/shared_descriptions.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/type_id_hash.h"

namespace velmorin::codec {

namespace {

// Keyed like the stream's tables, so that a peer cannot choose descriptions
// that all land in one bucket.
class DescriptionHasher {
 public:
  std::size_t Of(const TypeDescription& d) {
    // Every hash starts from the key again, so the key must stay the same while a store is in use,
    // or equal descriptions would land in different buckets.
    value_ = TypeIdHashKey();
    Optional(d.Array, [this](const ArrayDescription& a) {
      Common(a.Common);
      Number(a.Elem);
      Number(static_cast<std::uint64_t>(a.Len));
    });
    Optional(d.List, [this](const SliceDescription& l) {
      Common(l.Common);
      Number(l.Elem);
    });
    Optional(d.Record, [this](const StructDescription& r) {
      Common(r.Common);
      Number(r.Field.size());
      for (const FieldDescription& f : r.Field) {
        Text(f.Name);
        Number(f.Id);
      }
    });
    Optional(d.Map, [this](const MapDescription& m) {
      Common(m.Common);
      Number(m.Key);
      Number(m.Elem);
    });
    for (const auto* custom : {&d.SelfEncoded, &d.BytesEncoded, &d.TextEncoded}) {
      Optional(*custom, [this](const CustomDescription& c) { Common(c.Common); });
    }
    return static_cast<std::size_t>(value_);
  }

 private:
  template <class T, class Visit>
  void Optional(const std::optional<T>& member, Visit visit) {
    // Mixing in presence keeps kinds apart: the same Common under SelfEncoded or under
    // BytesEncoded differs only in these flags.
    Number(member.has_value());
    if (member) visit(*member);
  }
  void Common(const CommonDescription& c) {
    Text(c.Name);
    Number(c.Id);
  }
  void Text(const std::string& text) {
    Number(text.size());
    Number(std::hash<std::string>()(text));
  }
  void Number(std::uint64_t n) { value_ = MixBits(value_ ^ (n + 0x9e3779b97f4a7c15ULL)); }

  std::uint64_t value_ = 0;
};

}  // namespace

// Counts the fixed record, the name texts and the field entries: a record "Point" with fields "X"
// and "Y" counts sizeof(TypeDescription) + 5 + 2 * sizeof(FieldDescription) + 2.
std::size_t DescriptionFootprint(const TypeDescription& d) {
  std::size_t bytes = sizeof(TypeDescription);
  auto common = [&bytes](const CommonDescription& c) { bytes += c.Name.size(); };
  if (d.Array) common(d.Array->Common);
  if (d.List) common(d.List->Common);
  if (d.Record) {
    common(d.Record->Common);
    for (const FieldDescription& f : d.Record->Field)
      bytes += sizeof(FieldDescription) + f.Name.size();
  }
  if (d.Map) common(d.Map->Common);
  for (const auto* custom : {&d.SelfEncoded, &d.BytesEncoded, &d.TextEncoded}) {
    if (*custom) common((*custom)->Common);
  }
  return bytes;
}

// `mu` guards the other members. Each description has its own allocation, so pointers given out
// survive a growing bucket or a rehash.
struct SharedDescriptions::Store {
  std::mutex mu;
  // Equal descriptions have equal hashes; each bucket holds the distinct
  // descriptions of one hash.
  std::unordered_map<std::size_t, std::vector<std::unique_ptr<const TypeDescription>>> by_hash;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

SharedDescriptions::SharedDescriptions() : store_(std::make_unique<Store>()) {}
SharedDescriptions::~SharedDescriptions() = default;

SharedDescriptions& SharedDescriptions::Process() {
  // Never destroyed: streams of threads that outlive main may still read it.
  static SharedDescriptions* const process = new SharedDescriptions();
  return *process;
}

const TypeDescription* SharedDescriptions::Share(const TypeDescription& description) {
  const std::size_t footprint = DescriptionFootprint(description);
  if (footprint > kMaxSharedDescriptionBytes) return nullptr;
  const std::size_t hash = DescriptionHasher().Of(description);
  Store& store = *store_;
  std::lock_guard lock(store.mu);
  auto& bucket = store.by_hash[hash];
  for (const auto& kept : bucket) {
    // Different descriptions can share a hash, so only a full comparison decides. Searching before
    // the bounds are checked lets a full store still serve what it holds.
    if (*kept == description) return kept.get();
  }
  if (store.count >= kMaxSharedDescriptions || store.bytes + footprint > kMaxSharedBytes) {
    // by_hash[hash] may just have created this bucket; left in place, refused descriptions would
    // grow the map beyond what the bounds count.
    if (bucket.empty()) store.by_hash.erase(hash);
    return nullptr;
  }
  ++store.count;
  store.bytes += footprint;
  return bucket.emplace_back(std::make_unique<const TypeDescription>(description)).get();
}

}  // namespace velmorin::codec
