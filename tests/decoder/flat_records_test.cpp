// Lists of records whose fields are all numbers or length-prefixed bytes (a
// chat history) are passed over in runs: by skipping, by a walk that passes
// over elements, and by reading into a list that counts its elements without
// keeping them. A run only finds where well-formed records end, so every
// reader must end exactly as its general path does: the same text at the
// same element, the same count. Each case is a history reply whose elements
// (or whose count) go wrong somewhere after good ones, read every way, the
// fast readers held against the general ones and against the texts.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "client/history_tail.h"
#include "codec/stream_decoder.h"
#include "decoder/counted_history.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {

namespace {

constexpr std::int64_t kMessageId = 65, kListId = 66, kReplyId = 67, kInnerListId = 68;

// A good message of the plain description: Sender, Content, terminator.
Wire& Good(Wire& w, std::string_view sender = "ann", std::string_view content = "hello") {
  return w.U(1).Text(sender).U(1).Text(content).U(0);
}

struct Case {
  std::string name;
  std::vector<WireField> message_fields;  // the peer's Message record
  std::uint64_t count;                    // the History count it sends
  Wire elements;
  std::string skip_outcome;    // SkipValue, a walk, the history tail
  std::string decode_outcome;  // ReadValue into a kept or a counted history
  bool runs = false;           // some elements are passed over in runs
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<WireField> kPlain = {{"Sender", 6}, {"Content", 6}};
// Extra fields of every kind that has a fixed rule, and one that has not.
const std::vector<WireField> kWide = {{"Flag", 1},  {"Sender", 6}, {"Number", 2}, {"Count", 3},
                                      {"Ratio", 4}, {"Pair", 7},   {"Raw", 5},    {"Content", 6}};
const std::vector<WireField> kNested = {{"Sender", 6}, {"Tags", kInnerListId}, {"Content", 6}};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, std::vector<WireField> fields, std::uint64_t count,
                 Wire elements, std::string skip, std::string decode, bool runs) {
    cases.push_back({std::move(name), std::move(fields), count, std::move(elements),
                     std::move(skip), std::move(decode), runs});
  };
  {
    Wire w;
    for (int i = 0; i < 5; ++i) Good(w, "user" + std::to_string(i), std::string(64, 'm'));
    add("five good messages", kPlain, 5, w, "ok", "ok 5", true);
  }
  {
    Wire w;
    Good(w);
    // Longer number forms than needed, a field left out, an empty record.
    w.Hex("FF 01 03 \"bob\" 00").Hex("02 02 \"hi\" 00").U(0);
    Good(w, "", "");
    w.Hex("01 FE 00 02 \"xy\" 00");
    add("every valid number form and left-out fields", kPlain, 6, w, "ok", "ok 6", true);
  }
  {
    Wire w;
    Good(w);
    w.U(1).Text("last").U(1).Text("ended by the message");  // no terminator
    add("the last message ended by the end of its message", kPlain, 2, w, "ok", "ok 2", true);
  }
  {
    Wire w;
    for (int i = 0; i < 3; ++i) {
      w.U(1)
          .U(1)  // Flag: true
          .U(1)
          .Text("ann")  // Sender
          .U(1)
          .Hex("FF 80")  // Number: 64
          .U(1)
          .U(5)  // Count
          .U(1)
          .Hex("FE F0 3F")  // Ratio: 1.0
          .U(1)
          .Hex("40 00")  // Pair: 2.0 and 0
          .U(1)
          .Hex("02 AA BB")  // Raw
          .U(1)
          .Text("content")
          .U(0);
    }
    add("extra fields of every fixed kind", kWide, 3, w, "ok", "ok 3", true);
  }
  {
    Wire w;
    for (int i = 0; i < 3; ++i) {
      // Every number one byte: the usual shape, every field in order.
      w.U(1).U(0).U(1).Text("ann").U(1).U(3).U(1).U(5).U(1).Hex("40").U(1).Hex("40 00");
      w.U(1).Hex("02 AA BB").U(1).Text("content").U(0);
    }
    w.U(1).U(0).U(1).Text("ann").U(1).U(3).U(1).U(5).U(1).Hex("40").U(1).Hex("40 FF");
    add("short numbers of every fixed kind, then a cut-off one", kWide, 4, w,
        "error: codec: invalid uint data length 1: exceeds input size 0",
        "error: codec: invalid uint data length 1: exceeds input size 0", true);
  }
  {
    Wire w;
    w.U(1).Text("ann").U(2).Text("untagged").U(0);
    w.U(1).Text("ann").U(1).U(2).Text("a").Text("b").U(1).Text("tagged").U(0);
    w.U(3).Text("no sender").U(0);
    add("an extra list field: no runs, same outcome", kNested, 3, w, "ok", "ok 3", false);
  }
  {
    Wire w;
    Good(w).Hex("01 03 \"bob\" 03");
    add("a field delta past the last field", kPlain, 3, w,
        "error: codec: bad data: field numbers out of bounds",
        "error: codec: bad data: field numbers out of bounds", true);
  }
  {
    Wire w;
    Good(w).Hex("02 05 \"hello\" 01");
    add("a field delta one past the last field", kPlain, 2, w,
        "error: codec: bad data: field numbers out of bounds",
        "error: codec: bad data: field numbers out of bounds", true);
  }
  {
    Wire w;
    Good(w).U(1).Text("bob").U(1).Text("every field in order").U(1);
    add("a field delta past the last field after every field in order", kPlain, 2, w,
        "error: codec: bad data: field numbers out of bounds",
        "error: codec: bad data: field numbers out of bounds", true);
  }
  {
    Wire w;
    Good(Good(w)).Hex("F8 80 00 00 00 00 00 00 00");
    add("a negative field delta", kPlain, 4, w,
        "error: codec: ignore decode: corrupted data: negative delta",
        "error: codec: decode: corrupted data: negative delta", true);
  }
  {
    Wire w;
    Good(w).Hex("01 90");
    add("a count byte no number begins with", kPlain, 2, w,
        "error: codec: encoded unsigned integer out of range",
        "error: codec: encoded unsigned integer out of range", true);
  }
  {
    Wire w;
    Good(w).Hex("01 7F \"abc\"");
    add("a text longer than the rest of the message", kPlain, 2, w,
        "error: codec: slice length too large", "error: codec: bad string slice length: 127", true);
  }
  {
    Wire w;
    Good(w).Hex("01 FB 01 00");
    add("a text length cut off by the end of the message", kPlain, 2, w,
        "error: codec: invalid uint data length 5: exceeds input size 2",
        "error: codec: invalid uint data length 5: exceeds input size 2", true);
  }
  {
    Wire w;
    Good(Good(Good(w)));
    add("more messages counted than sent", kPlain, 5, w,
        "error: codec: decoding array or slice: length exceeds input size (5 elements)",
        "error: codec: decoding array or slice: length exceeds input size (5 elements)", true);
  }
  return cases;
}

// The stream of a case: the descriptions, then the reply value.
ByteVector StreamOf(const Case& c) {
  Wire value;
  value.I(kReplyId).U(1).U(c.count).Raw(c.elements.bytes());
  return Stream()
      .Message(ListDesc(kInnerListId, "[]string", 6))
      .Message(RecordDesc(kMessageId, "Message", c.message_fields))
      .Message(ListDesc(kListId, "[]shared.Message", kMessageId))
      .Message(RecordDesc(kReplyId, "GetHistoryReply", {{"History", kListId}}))
      .Message(value)
      .bytes();
}

std::string Text(const Error& e) { return e ? "error: " + e.text() : "ok"; }

// A visitor that looks into everything, so that the walk takes the general
// path at every element.
struct DescendAll final : ValueVisitor {};

class FlatRecordsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FlatRecordsTest, SkippingAndWalkingEndAsTheGeneralPathDoes) {
  const Case& c = GetParam();
  const ByteVector stream = StreamOf(c);
  TypeRegistry registry;
  {
    MemorySource source(stream);
    StreamDecoder decoder(source, registry);
    EXPECT_EQ(Text(decoder.SkipValue()), c.skip_outcome);
  }
  {
    MemorySource source(stream);
    StreamDecoder decoder(source, registry);
    DescendAll all;
    EXPECT_EQ(Text(decoder.WalkValue(all).error), c.skip_outcome);
  }
  {
    // Every message before `from` is passed over unreported.
    MemorySource source(stream);
    StreamDecoder decoder(source, registry);
    client::HistoryTail tail(c.count, {});
    EXPECT_EQ(Text(tail.ReadFrom(decoder)), c.skip_outcome);
  }
}

TEST_P(FlatRecordsTest, ACountedHistoryReadsAsAKeptOne) {
  const Case& c = GetParam();
  const ByteVector stream = StreamOf(c);
  TypeRegistry registry;
  std::string kept;
  {
    MemorySource source(stream);
    StreamDecoder decoder(source, registry);
    shared::GetHistoryReply reply;
    const Error e = decoder.ReadValue(reply);
    kept = e ? Text(e) : "ok " + std::to_string(reply.History.size());
  }
  MemorySource source(stream);
  StreamDecoder decoder(source, registry);
  CountedReply reply;
  const Error e = decoder.ReadValue(reply);
  const std::string counted = e ? Text(e) : "ok " + std::to_string(reply.History.count);
  EXPECT_EQ(kept, c.decode_outcome);
  EXPECT_EQ(counted, c.decode_outcome);
  EXPECT_EQ(reply.History.unkept > 0, c.runs);
}

// A limit on texts below what the usual shape of a record can hold: the
// runs respect the limit a stream is read under.
TEST(FlatRecordsLimitTest, RunsRespectTheLimitOnTexts) {
  Case c{"texts over the limit", kPlain, 3, {}, "", "", true};
  for (int i = 0; i < 3; ++i) Good(c.elements, "ann", std::string(i == 2 ? 24 : 16, 'm'));
  const ByteVector stream = StreamOf(c);
  TypeRegistry registry;
  DecoderLimits limits;
  limits.value_length = 20;
  {
    MemorySource source(stream);
    StreamDecoder decoder(source, registry, limits);
    EXPECT_EQ(Text(decoder.SkipValue()), "error: codec: slice length too large");
  }
  MemorySource source(stream);
  StreamDecoder decoder(source, registry, limits);
  CountedReply reply;
  EXPECT_EQ(Text(decoder.ReadValue(reply)), "error: codec: bad string slice length: 24");
  EXPECT_EQ(reply.History.unkept, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatRecordsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace velmorin::codec::testing
