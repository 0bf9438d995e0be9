// The process-wide store of received descriptions: equal descriptions share
// one copy, different ones never do, the store's bounds hold, and a stream
// whose description the store refuses reads exactly as before.
#include "codec/shared_descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codec/stream_decoder.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::codec {
namespace {

using testing::RecordDesc;
using testing::Stream;
using testing::Wire;

TypeDescription Record(std::string name, std::vector<FieldDescription> fields, TypeId id = 65) {
  TypeDescription d;
  d.Record = StructDescription{{std::move(name), id}, std::move(fields)};
  return d;
}

TEST(SharedDescriptionsTest, EqualDescriptionsShareOneCopyAndDifferentOnesDoNot) {
  SharedDescriptions store;
  const TypeDescription base = Record("Args", {{"Sender", kStringId}, {"Text", kStringId}});
  const TypeDescription* shared = store.Share(base);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared, base);
  EXPECT_EQ(store.Share(TypeDescription(base)), shared);

  TypeDescription as_list;
  as_list.List = SliceDescription{{"Args", 65}, kStringId};
  TypeDescription with_map = base;
  with_map.Map = MapDescription{{"", 66}, kIntId, kIntId};
  const TypeDescription differing[] = {
      Record("Args", {{"Sender", kStringId}, {"Text", kBytesId}}),       // a field's type
      Record("Args", {{"Sender", kStringId}, {"Txt", kStringId}}),       // a field's name
      Record("Args", {{"Sender", kStringId}}),                           // a field fewer
      Record("Args", {{"Sender", kStringId}, {"Text", kStringId}}, 66),  // the identifier
      Record("Arg", {{"Sender", kStringId}, {"Text", kStringId}}),       // the name
      as_list,
      with_map,  // one member more
  };
  for (const TypeDescription& d : differing) {
    const TypeDescription* other = store.Share(d);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, shared);
    EXPECT_EQ(*other, d);
  }
}

TEST(SharedDescriptionsTest, TheStoreKeepsItsBounds) {
  SharedDescriptions store;
  const TypeDescription large = Record(std::string(kMaxSharedDescriptionBytes, 'n'), {});
  EXPECT_EQ(store.Share(large), nullptr);

  // Fill the store with distinct descriptions until it refuses one.
  const TypeDescription first = Record("Filler0", {});
  const TypeDescription* kept_first = store.Share(first);
  ASSERT_NE(kept_first, nullptr);
  std::size_t taken = 1;
  for (std::size_t i = 1; i <= kMaxSharedDescriptions; ++i) {
    if (store.Share(Record("Filler" + std::to_string(i), {})) == nullptr) break;
    ++taken;
  }
  EXPECT_LE(taken, kMaxSharedDescriptions);
  EXPECT_EQ(store.Share(Record("OneMore", {})), nullptr);
  // What it holds stays shared.
  EXPECT_EQ(store.Share(first), kept_first);
}

// Descriptions the store refuses stay with their stream, which reads values
// of them as it would with shared ones.
TEST(SharedDescriptionsTest, AStreamReadsWhatTheStoreRefuses) {
  const std::string long_name(kMaxSharedDescriptionBytes + 1, 'A');
  for (std::size_t i = 0; i <= kMaxSharedDescriptions; ++i) {
    SharedDescription(Record("Full" + std::to_string(i), {}));  // the store is full now
  }
  for (const std::string& name : {std::string("Args"), long_name}) {
    Stream s;
    s.Message(RecordDesc(65, name, {{"Sender", kStringId}, {"Content", kStringId}}));
    s.Message(Wire().I(65).U(1).Text("ann").U(1).Text("hi").U(0));
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    shared::SendMessageArgs args;
    EXPECT_FALSE(decoder.ReadValue(args)) << name.size();
    EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
  }
}

TEST(SharedDescriptionsConcurrencyTest, StreamsOnManyThreadsGetTheSameCopy) {
  SharedDescriptions store;
  const TypeDescription d = Record("Together", {{"Seq", kUintId}});
  std::vector<const TypeDescription*> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store.Share(Record("Thread" + std::to_string(t) + "." + std::to_string(i), {}));
      }
      got[t] = store.Share(d);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const TypeDescription* p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
    EXPECT_EQ(*p, d);
  }
}

}  // namespace
}  // namespace velmorin::codec
