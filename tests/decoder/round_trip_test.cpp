// Values written by this codec's encoder read back unchanged: every record
// that travels, on one stream (descriptions sent once), all at once and one
// byte at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/stream_encoder.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {
namespace {

// One value to write and the local type to read it back into.
struct Item {
  // An Item copies cheaply: the value sits behind a shared pointer, so copies of an Item refer to
  // the same written object. Nothing may change that object after Encode, since it is also what
  // the read value is compared with.
  AnyValue value;
  // This is a function and not a ready value, so each call builds a separate object and no test
  // can see what another one read into it.
  std::function<AnyValue()> fresh;  // a zeroed value of the same type
  std::string label;
};

// T is known only in here. Outside, a value is a type pointer and an untyped object, which lets
// records, lists and plain numbers share one vector.
template <class T>
Item Of(T value, std::string label) {
  // Both the value and the fresh target take their type from TypeOf<T>(), so the two sides of a
  // round trip cannot disagree about it.
  return {{&TypeOf<T>(), std::make_shared<T>(std::move(value))},
          [] {
            return AnyValue{&TypeOf<T>(), std::make_shared<T>()};
          },
          std::move(label)};
}

// Makes n characters that step by 7 from `seed` and wrap at the size of a char, so longer texts
// also hold zero bytes and bytes above 127. Filler(3, 'a') gives 97, 104, 111, which is "aho"; the
// pattern repeats after 256 characters.
std::string Filler(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// The order matters: types come back after other records have been written between, as Request
// does at positions 0, 2 and 7, so a stream has to remember the descriptions it has already
// carried.
std::vector<Item> Items() {
  using protocol::EmptyBody;
  using protocol::Request;
  using protocol::Response;
  using shared::GetHistoryArgs;
  using shared::GetHistoryReply;
  using shared::Message;
  using shared::MessageList;
  using shared::SendMessageArgs;
  using shared::SendMessageReply;

  MessageList history;
  // The lengths run from 0 to 49 and start again, so twenty of the thousand messages, the first
  // among them, have empty content.
  for (int i = 0; i < 1000; ++i)
    history.push_back({"user" + std::to_string(i), Filler(i % 50, 'a')});
  SendMessageReply big_reply{true, history};
  TypeDescription description;
  // To the codec this is plain data, so it need not describe a possible type. Negative numbers, a
  // zero identifier and empty names have to survive like other values.
  description.Array = ArrayDescription{{"[3]int", 70}, 2, -3};
  description.List = SliceDescription{{"", 71}, 6};
  description.Record = StructDescription{{"R", 72}, {{"A", 6}, {"", 0}, {"B", -5}}};
  description.Map = MapDescription{{"m", 73}, 6, 2};
  description.BytesEncoded = CustomDescription{{"Blob", 74}};
  Probe probe;
  // Most of the integers sit at an end of their range, where a lost bit or a wrong sign would
  // show.
  probe.B = true;
  probe.I8 = -128;
  probe.I16 = 12345;
  probe.I32 = INT32_MIN;
  probe.I64 = INT64_MAX;
  probe.U8 = 255;
  probe.U16 = 65535;
  probe.U32 = UINT32_MAX;
  probe.U64 = UINT64_MAX;
  // -0.25 is exact in a float, and 1e300 is too large for one, so passing the double through a
  // float would be noticed.
  probe.F32 = -0.25f;
  probe.F64 = 1e300;
  probe.Raw = {0, 1, 255};
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // only "x".
  probe.S = std::string("x\0y", 3);
  probe.L16 = {0, 1, 65535};
  probe.Opt = Message{"", ""};
  probe.Msgs = {{"a", ""}, {"", ""}, {"", "b"}};
  probe.Inner = {"in", "ner"};
  probe.Nested = {{}, {"p", ""}, {}};
  // The fresh target never receives this text, so the comparison can hold only if Render leaves
  // the field out too.
  probe.hidden = "not sent";

  // Labels are more than failure messages: ByteByByteReadsTheSame leaves items out by "MiB",
  // "1000" and the exact label "GetHistoryReply". Renaming one of those brings a large value into
  // the slow test.
  return {
      Of(Request{"ChatServer.GetHistory", 0}, "header, Seq 0"),
      Of(GetHistoryArgs{}, "GetHistoryArgs"),
      Of(Request{"ChatServer.SendMessage", UINT64_MAX}, "header, largest Seq"),
      Of(SendMessageArgs{"ann", "hi"}, "SendMessageArgs"),
      Of(SendMessageArgs{"", ""}, "empty SendMessageArgs"),
      Of(SendMessageArgs{"", Filler(4096, 'q')}, "4 KiB text"),
      Of(SendMessageArgs{std::string("\0\xff\xfe", 3), Filler(1 << 20, 'z')}, "1 MiB text"),
      Of(Request{"", 1}, "header without a name"),
      Of(Response{"ChatServer.SendMessage", 300, ""}, "Response"),
      Of(Response{"ChatServer.Ping", 0, "rpc: can't find method ChatServer.Ping"},
         "error Response"),
      Of(EmptyBody{}, "EmptyBody"),
      Of(SendMessageReply{true, {{"ann", "hi"}}}, "SendMessageReply"),
      Of(big_reply, "SendMessageReply of 1000 messages"),
      Of(GetHistoryReply{}, "empty GetHistoryReply"),
      Of(GetHistoryReply{history}, "GetHistoryReply"),
      Of(Message{"m", "n"}, "Message"),
      Of(description, "TypeDescription with several members"),
      Of(TypeDescription{}, "empty TypeDescription"),
      Of(probe, "every local kind"),
      Of(Probe{}, "zero Probe"),
      Of(std::uint64_t{7}, "top-level uint64"),
      Of(std::string(), "top-level empty text"),
      Of(std::vector<std::string>{"a", "", "c"}, "top-level list"),
      Of(std::int8_t{-5}, "top-level int8"),
      Of(SendMessageArgs{"again", "same types, no descriptions"}, "SendMessageArgs again"),
  };
}

// One encoder writes all the items, so what it has already described carries over from each item
// to the next. Failures use EXPECT because a function that returns a value cannot use ASSERT.
std::string Encode(const std::vector<Item>& items, TypeRegistry& registry) {
  StringSink sink;
  StreamEncoder encoder(sink, registry);
  for (const Item& item : items) {
    Error e = encoder.WriteValue(*item.value.type, item.value.value.get());
    EXPECT_FALSE(e) << item.label << ": " << e.text();
  }
  return sink.data;
}

// The value read renders exactly as the value written.
void ExpectReadBack(const AnyValue& read, const Item& item) {
  // The static types are gone at this point, so the two values are compared through their rendered
  // text.
  EXPECT_EQ(Render(*read.type, read.value.get()), Render(*item.value.type, item.value.value.get()))
      << item.label;
}

TEST(RoundTripTest, EveryRecordReadsBackUnchanged) {
  TypeRegistry registry;
  const std::vector<Item> items = Items();
  const std::string wire = Encode(items, registry);
  MemorySource source(Bytes(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  StreamDecoder decoder(source, registry);
  // Values have to be read in the order written. The loop stops at the first error, because the
  // position of the later values depends on this one having been read in full.
  for (const Item& item : items) {
    AnyValue fresh = item.fresh();
    Error e = decoder.ReadValue(*fresh.type, fresh.value.get());
    ASSERT_FALSE(e) << item.label << ": " << e.text();
    ExpectReadBack(fresh, item);
  }
  EXPECT_EQ(source.remaining(), 0u);
  // Once the last value is consumed, a further read has to report the end of the stream and not a
  // broken value.
  AnyValue after = MakeTarget(Target::kRequest);
  EXPECT_EQ(decoder.ReadValue(*after.type, after.value.get()).text(), "EOF");
}

TEST(RoundTripTest, SkippingEveryRecordLeavesTheStreamInStep) {
  TypeRegistry registry;
  const std::vector<Item> items = Items();
  const std::string wire = Encode(items, registry);
  MemorySource source(Bytes(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  StreamDecoder decoder(source, registry);
  // Even positions are skipped and odd ones read. Request is skipped at 0 and 2 and first read at
  // 7, so a skip still has to take in the descriptions it passes.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 2 == 0) {
      Error e = decoder.SkipValue();
      // Only the TypeDescription at position 16 gets here; the empty one at 17 is read normally,
      // which also shows that the failed skip left the stream at the right place.
      if (items[i].value.type == &TypeOf<TypeDescription>()) {
        // The description records have no skipping rule: their identifiers
        // are never described on a stream. The call still ends at the end of
        // the value's message.
        EXPECT_EQ(e.text(),
                  "codec: bad data: undefined type " + registry.NameOf(kTypeDescriptionId));
        continue;
      }
      ASSERT_FALSE(e) << items[i].label << ": " << e.text();
      continue;
    }
    AnyValue fresh = items[i].fresh();
    Error e = decoder.ReadValue(*fresh.type, fresh.value.get());
    ASSERT_FALSE(e) << items[i].label << ": " << e.text();
    ExpectReadBack(fresh, items[i]);
  }
  EXPECT_EQ(source.remaining(), 0u);
}

TEST(RoundTripTest, ByteByByteReadsTheSame) {
  TypeRegistry registry;
  std::vector<Item> items;
  // The temporary vector lives until the loop ends, so items may be moved out of it.
  for (Item& item : Items()) {
    // Keep the stream short: each call is repeated after every byte.
    if (item.label.find("MiB") != std::string::npos ||
        item.label.find("1000") != std::string::npos || item.label == "GetHistoryReply") {
      continue;
    }
    items.push_back(std::move(item));
  }
  const std::string wire = Encode(items, registry);
  const ByteVector bytes(wire.begin(), wire.end());
  RevealingSource source(bytes);
  StreamDecoder decoder(source, registry);
  std::size_t waits = 0;
  for (const Item& item : items) {
    // The target is made once per item and passed again on every retry, so anything an interrupted
    // attempt leaves behind must not spoil the final value.
    AnyValue fresh = item.fresh();
    Error e;
    for (;;) {
      e = decoder.ReadValue(*fresh.type, fresh.value.get());
      // NeedsInput is asked before the error is looked at: a call that ran out of bytes is to be
      // repeated, and only the last attempt's error counts.
      if (!decoder.NeedsInput()) break;
      ++waits;
      ASSERT_TRUE(source.RevealOne()) << item.label;
    }
    ASSERT_FALSE(e) << item.label << ": " << e.text();
    ExpectReadBack(fresh, item);
  }
  EXPECT_GE(waits, bytes.size());  // every byte was waited for at least once
}

}  // namespace
}  // namespace velmorin::codec::testing
