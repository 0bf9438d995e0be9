// Input built to exhaust the decoder: values nested as deep as a message is
// long, type chains that would make exponentially many rules, nesting at the
// depth limit, counts and lengths far larger than the bytes that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "codec/decoder_state.h"
#include "decoder/decoder_cases.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {

// A local record type that contains itself.
struct Tree {
  std::vector<Tree> Kids;
};
constexpr auto DescribeRecord(Tag<Tree>) {
  return Record<Tree>("testing", "Tree", Field<&Tree::Kids>("Kids"));
}

// A list type that reports how much storage the decoder asks it to reserve.
struct CountedList {
  std::vector<std::uint32_t> items;
  static inline std::size_t largest_reserve = 0;
};
constexpr auto DescribeList(Tag<CountedList>) {
  return List<CountedList, std::uint32_t>(ListOps{
      [](const void* l) { return static_cast<const CountedList*>(l)->items.size(); },
      [](const void* l, std::size_t i) -> const void* {
        return &static_cast<const CountedList*>(l)->items[i];
      },
      [](void* l) { static_cast<CountedList*>(l)->items.clear(); },
      [](void* l, std::size_t n) {
        CountedList::largest_reserve = std::max(CountedList::largest_reserve, n);
        static_cast<CountedList*>(l)->items.reserve(n);
      },
      [](void* l) -> void* { return &static_cast<CountedList*>(l)->items.emplace_back(); },
  });
}
struct Holder {
  CountedList Items;
};
constexpr auto DescribeRecord(Tag<Holder>) {
  return Record<Holder>("testing", "Holder", Field<&Holder::Items>("Items"));
}

namespace {

// A source that remembers the longest run it was asked for.
class MeasuringSource final : public ByteSource {
 public:
  explicit MeasuringSource(const ByteVector& bytes) : inner_(bytes) {}
  SourceRead Take(std::size_t count) override {
    largest = std::max(largest, count);
    return inner_.Take(count);
  }
  std::uint64_t Tell() const override { return inner_.Tell(); }
  void Seek(std::uint64_t position) override { inner_.Seek(position); }
  std::size_t largest = 0;

 private:
  MemorySource inner_;
};

// A source that hands out every run in storage of its own, so that the
// pieces of a long message are never next to each other.
class ScatteringSource final : public ByteSource {
 public:
  explicit ScatteringSource(const ByteVector& bytes) : inner_(bytes) {}
  SourceRead Take(std::size_t count) override {
    SourceRead r = inner_.Take(count);
    if (r.status != SourceRead::Status::kOk) return r;
    copies_.emplace_back(r.bytes.begin(), r.bytes.end());
    copies_.emplace_back(1, 0xEE);  // a guard between the copies
    r.bytes = Bytes(copies_[copies_.size() - 2]);
    return r;
  }
  std::uint64_t Tell() const override { return inner_.Tell(); }
  void Seek(std::uint64_t position) override { inner_.Seek(position); }

 private:
  MemorySource inner_;
  std::deque<ByteVector> copies_;
};

template <class T>
Error Read(StreamDecoder& decoder, T& value) {
  return decoder.ReadValue(value);
}

// Request description (64) and SendMessageArgs described as 65 with Sender,
// X of type `extra` and Content.
Stream ArgsWithExtra(std::int64_t extra) {
  Stream s;
  s.Message(RecordDesc(65, "Args", {{"Sender", kStringId}, {"X", extra}, {"Content", kStringId}}));
  return s;
}

TEST(HostileInputTest, SelfReferentialRecordNestedMillionsDeep) {
  constexpr std::size_t kDepth = 3'000'000;
  Stream s = ArgsWithExtra(66);
  s.Message(RecordDesc(66, "Node", {{"Next", 66}}));
  Wire value;
  value.I(65).U(1).Text("ann").U(1);
  ByteVector nest(kDepth, 0x01);       // each Next opens one more Node
  ByteVector close(kDepth + 1, 0x00);  // and every Node ends
  value.Raw(nest).Raw(close).U(1).Text("hi").U(0);
  s.Message(value);
  s.Message(value.bytes());  // the same value again, for SkipValue
  ASSERT_GT(value.size(), 6'000'000u);
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  ASSERT_FALSE(Read(decoder, args));
  EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
  EXPECT_FALSE(decoder.SkipValue());
  EXPECT_EQ(source.remaining(), 0u);
}

TEST(HostileInputTest, SelfReferentialListNestedMillionsDeep) {
  constexpr std::size_t kDepth = 5'000'000;
  Stream s = ArgsWithExtra(66);
  s.Message(ListDesc(66, "T", 66));
  Wire value;
  value.I(65).U(2).Raw(ByteVector(kDepth, 0x01)).U(0).U(1).Text("hi").U(0);
  s.Message(value);
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  ASSERT_FALSE(Read(decoder, args));
  EXPECT_EQ(args.Content, "hi");
}

TEST(HostileInputTest, MessagesOverTenMiBAreReadPieceByPiece) {
  const std::string sender(11 * 1024 * 1024 + 5, 's');
  Stream s;
  s.Message(RecordDesc(65, "Args", {{"Sender", kStringId}, {"Content", kStringId}}));
  s.Message(Wire().I(65).U(1).Text(sender).U(1).Text("hi").U(0));
  s.Message(Wire().I(65).U(2).Text("small").U(0));
  for (bool scattered : {false, true}) {
    std::unique_ptr<ByteSource> source;
    if (scattered) {
      source = std::make_unique<ScatteringSource>(s.bytes());
    } else {
      source = std::make_unique<MeasuringSource>(s.bytes());
    }
    StreamDecoder decoder(*source);
    shared::SendMessageArgs args;
    ASSERT_FALSE(Read(decoder, args));
    EXPECT_EQ(args.Sender, sender);
    EXPECT_EQ(args.Content, "hi");
    shared::SendMessageArgs small;
    ASSERT_FALSE(Read(decoder, small));
    EXPECT_EQ(small, (shared::SendMessageArgs{"", "small"}));
    if (!scattered) {
      EXPECT_EQ(static_cast<MeasuringSource&>(*source).largest, 10u * 1024 * 1024);
    }
  }
}

TEST(HostileInputTest, FalseLengthPrefixAsksOnlyForAPiece) {
  Stream s;
  s.Hex("FB 01 FF FF FF FF").Raw(ByteVector(100, 0x01));
  MeasuringSource source(s.bytes());
  StreamDecoder decoder(source);
  protocol::Request request;
  EXPECT_EQ(Read(decoder, request).text(), "unexpected EOF");
  EXPECT_LE(source.largest, 10u * 1024 * 1024);
}

TEST(HostileInputTest, NestingDepthLimitOfRuleMaking) {
  struct Case {
    int lists;
    const char* expect;  // empty: read
  };
  for (const Case& c : {Case{9'999, ""}, Case{10'000, "invalid nesting depth"}}) {
    Stream s = ListChain(c.lists);
    s.Then(ArgsWithExtra(66));
    s.Message(Wire().I(65).U(1).Text("ann").U(1).U(1).U(0).U(1).Text("hi").U(0));
    // The chain as a whole value, and inside a skipped record (one level deeper).
    s.Message(Wire().I(66).U(0).U(0));
    s.Message(RecordDesc(64, "R", {{"A", 66}}));
    s.Message(Wire().I(64).U(1).U(0).U(0));
    s.Message(RecordDesc(50000, "Outer", {{"Inner", 64}}));
    s.Message(Wire().I(50000).U(0));
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    shared::SendMessageArgs args;
    Error e = Read(decoder, args);
    EXPECT_EQ(e.text(), c.expect) << c.lists;
    if (!e) {
      EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
    }
    EXPECT_EQ(decoder.SkipValue().text(), c.expect) << "whole value, " << c.lists;
    EXPECT_EQ(decoder.SkipValue().text(), c.expect) << "record field, " << c.lists;
    // Outer (level 0) > Inner (level 1) > A (level 2): a record whose plan
    // exists counts as one level, so only a record planned here goes deeper.
    EXPECT_EQ(decoder.SkipValue().text(), c.expect) << "nested, " << c.lists;
  }
}

TEST(HostileInputTest, RuleMadeShallowIsCheckedWhenReusedDeeper) {
  // The chain is first made for a value at level 1, then needed one level
  // deeper inside a record: re-making it there would pass the limit.
  Stream s = ListChain(9'999);
  s.Message(RecordDesc(64, "R", {{"A", 66}}));
  s.Message(Wire().I(66).U(0).U(0));
  s.Message(RecordDesc(20000, "Outer", {{"Inner", 64}}));
  s.Message(Wire().I(20000).U(0));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  EXPECT_FALSE(decoder.SkipValue());
  EXPECT_EQ(decoder.SkipValue().text(), "invalid nesting depth");
}

TEST(HostileInputTest, ChainOfMapsIsMadeInLinearTime) {
  // T1 = map[T2]T2, T2 = map[T3]T3, ... T40 = map[int]int: making every path
  // afresh would take 2^40 steps.
  constexpr int kChain = 40;
  Stream s;
  for (int i = 0; i < kChain; ++i) {
    const TypeId id = 100 + i;
    const TypeId next = i + 1 == kChain ? kIntId : id + 1;
    s.Message(MapDesc(id, "", next, next));
  }
  s.Then(ArgsWithExtra(100));
  Wire small;
  small.I(65).U(1).Text("ann").U(1).U(1).U(0).U(0).U(1).Text("hi").U(0);
  s.Message(small);
  s.Message(Wire().I(100).U(0).U(2).U(0).U(0).U(0).U(0));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  ASSERT_FALSE(Read(decoder, args));
  EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
  EXPECT_FALSE(decoder.SkipValue());

  // The making itself: one rule per map type.
  MemorySource empty(ByteVector{});
  TypeRegistry registry;
  DecoderState state(empty, registry);
  for (int i = 0; i < kChain; ++i) {
    const TypeId next = i + 1 == kChain ? kIntId : 101 + i;
    TypeDescription d;
    d.Map = MapDescription{{"", 100 + i}, next, next};
    state.KeepReceived(100 + i, std::move(d));
  }
  const SkipRule* rule = nullptr;
  ASSERT_TRUE(MakeSkipRule(state, 100, 1, false, rule));
  EXPECT_EQ(state.skip.rules.size(), static_cast<std::size_t>(kChain));
  EXPECT_EQ(rule->key, rule->elem);
}

TEST(HostileInputTest, HugeCountsWithShortMessagesFailAtOnce) {
  Stream s;
  s.Message(ListDesc(66, "", kIntId))
      .Message(MapDesc(67, "", kIntId, kIntId))
      .Message(ArrayDesc(68, "", kIntId, std::int64_t{1} << 62))
      .Message(RecordDesc(65, "Args", {{"L", 66}, {"M", 67}, {"A", 68}}))
      .Message(Wire().I(65).U(1).U(std::uint64_t{1} << 62).I(1))
      .Message(Wire().I(65).U(2).U(std::uint64_t{1} << 62).I(1).I(1))
      .Message(Wire().I(65).U(3).U(std::uint64_t{1} << 62).I(1))
      .Message(Wire().I(-70).U(3).U(1).U(0).U(1).U(200'000'000).U(0));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::GetHistoryArgs args;  // every field is skipped
  EXPECT_EQ(
      Read(decoder, args).text(),
      "codec: decoding array or slice: length exceeds input size (4611686018427387904 elements)");
  EXPECT_EQ(Read(decoder, args).text(),
            "codec: decoding map: length exceeds input size (4611686018427387904 entries)");
  EXPECT_EQ(
      Read(decoder, args).text(),
      "codec: decoding array or slice: length exceeds input size (4611686018427387904 elements)");
  EXPECT_EQ(Read(decoder, args).text(),
            "codec: decoding array or slice: length exceeds input size (200000000 elements)");
}

TEST(HostileInputTest, ListStorageGrowsWithTheElementsThatArrive) {
  Stream s;
  s.Message(ListDesc(66, "", kUintId));
  s.Message(RecordDesc(65, "Holder", {{"Items", 66}}));
  s.Message(Wire().I(65).U(1).U(1'000'000'000).U(1).U(2).U(3));
  s.Message(Wire().I(65).U(1).U(3).U(1).U(2).U(3).U(0));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  Holder holder;
  CountedList::largest_reserve = 0;
  EXPECT_EQ(Read(decoder, holder).text(),
            "codec: decoding array or slice: length exceeds input size (1000000000 elements)");
  EXPECT_LE(CountedList::largest_reserve * sizeof(std::uint32_t), 10u * 1024 * 1024);
  Holder second;
  ASSERT_FALSE(Read(decoder, second));
  EXPECT_EQ(second.Items.items, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(HostileInputTest, LocalTypeThatContainsItself) {
  // Tree{Kids: [Tree{Kids: [...]}]} nested `depth` deep.
  auto nested = [](int depth) {
    Stream s;
    s.Message(RecordDesc(65, "Tree", {{"Kids", 66}}));
    s.Message(ListDesc(66, "", 65));
    Wire w;
    w.I(65);
    for (int i = 0; i < depth; ++i) w.U(1).U(1);
    w.U(0);
    s.Message(w);
    return s;
  };
  {
    const Stream s = nested(500);
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    Tree tree;
    Error e = Read(decoder, tree);
    ASSERT_FALSE(e) << e.text();
    int depth = 0;
    for (const Tree* t = &tree; !t->Kids.empty(); t = &t->Kids[0]) ++depth;
    EXPECT_EQ(depth, 500);
  }
  {
    const Stream s = nested(5000);
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    Tree tree;
    EXPECT_EQ(Read(decoder, tree).text(), "invalid nesting depth");
  }
  {
    // Every level a wire type of its own: planning nests as deep.
    Stream s;
    constexpr int kLevels = 5000;
    for (int i = 0; i < kLevels; ++i) {
      s.Message(RecordDesc(100 + 2 * i, "Tree", {{"Kids", 101 + 2 * i}}));
      s.Message(ListDesc(101 + 2 * i, "", i + 1 == kLevels ? 65 : 102 + 2 * i));
    }
    s.Message(Wire().I(100).U(0));
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    Tree tree;
    EXPECT_EQ(Read(decoder, tree).text(), "invalid nesting depth");
  }
}

TEST(HostileInputTest, IdentifiersChosenToShareABucketAreSpread) {
  // Multiples of a prime would all land in one bucket of a table of that
  // many buckets if identifiers were their own hash.
  constexpr std::size_t kPrime = 30011;
  std::set<std::size_t> buckets;
  for (std::size_t k = 1; k <= 1000; ++k) {
    buckets.insert(TypeIdHash()(static_cast<TypeId>(k * kPrime)) % kPrime);
  }
  EXPECT_GT(buckets.size(), 900u);
}

TEST(HostileInputTest, ManyFieldsAfterADeepMaking) {
  // Each field's rule is made on its own; what one deep making leaves behind
  // must not make every later one slower.
  Stream s = ListChain(9'000);
  std::vector<WireField> fields = {{"Deep", 66}};
  for (int i = 0; i < 200'000; ++i) fields.push_back({"F", kIntId});
  s.Message(RecordDesc(65, "Wide", fields));
  s.Message(Wire().I(65).U(1).U(0).U(200'000).I(1).U(0));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::GetHistoryArgs args;
  EXPECT_FALSE(Read(decoder, args));
}

TEST(HostileInputTest, EmptyMessagesEachEndOneCall) {
  ByteVector zeros(1000, 0x00);
  MemorySource source(zeros);
  StreamDecoder decoder(source);
  for (int i = 0; i < 1000; ++i) {
    protocol::Request request;
    ASSERT_EQ(Read(decoder, request).text(), "EOF");
  }
  EXPECT_EQ(source.remaining(), 0u);
}

TEST(HostileInputTest, ManyDescriptionsInsideOneInterfaceValue) {
  constexpr int kTypes = 2000;
  Stream s = ArgsWithExtra(kInterfaceId);
  Wire first;
  first.I(65).U(1).Text("ann").U(1).Text("T");
  first.Raw(RecordDesc(100, "T", {}).bytes());
  s.Message(first);
  for (int i = 1; i < kTypes; ++i) s.Message(RecordDesc(100 + i, "T", {}));
  s.Message(Wire().I(100).U(1).U(0).U(1).Text("hi").U(0));
  for (int i = 0; i < kTypes; ++i) s.Message(RecordDesc(100 + i, "T", {}));
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  ASSERT_FALSE(Read(decoder, args));
  EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
  for (int i = 0; i < kTypes; ++i) {
    ASSERT_EQ(decoder.SkipValue().text(), "codec: duplicate type received") << i;
  }
}

}  // namespace
}  // namespace velmorin::codec::testing
