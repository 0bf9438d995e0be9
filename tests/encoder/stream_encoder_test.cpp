// Byte-exact streams written by StreamEncoder on a fresh registry (standing for
// a fresh process), and its failure rules.
#include "codec/stream_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "codec/wire_primitives.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"
#include "tests/encoder/wire_bytes.h"

namespace velmorin::codec {
namespace {

using protocol::EmptyBody;
using protocol::Response;
using shared::GetHistoryReply;
using shared::Message;
using shared::SendMessageReply;
using testing::ByteVector;
using testing::Framed;
using testing::Hex;
using testing::LeadingTypeId;
using testing::RecordingSink;
using testing::WireBytes;

// The messages of a stream, each one write: whole messages in dumps, or
// payloads given to Framed.
#define EXPECT_MESSAGES(sink, ...)                                                 \
  do {                                                                             \
    std::vector<ByteVector> expected_ = {__VA_ARGS__};                             \
    ASSERT_EQ((sink).messages.size(), expected_.size());                           \
    for (std::size_t i_ = 0; i_ < expected_.size(); ++i_) {                        \
      EXPECT_EQ(Hex((sink).messages[i_]), Hex(expected_[i_])) << "message " << i_; \
    }                                                                              \
  } while (0)

// A whole message, length prefix included, as a dump.
ByteVector Whole(std::string_view dump) { return WireBytes(dump); }

const ByteVector kResponseDescription = Whole(
    R"(39 7F 03 01 01 08 "Response" 01 FF 80 00 01 03 01 0D "ServiceMethod" 01 0C 00
       01 03 "Seq" 01 06 00 01 05 "Error" 01 0C 00 00 00)");
const ByteVector kSendMessageHeader = Whole(R"(1B FF 80 01 16 "ChatServer.SendMessage" 00)");
const ByteVector kSendMessageReply65 = Whole(
    R"(37 FF 81 03 01 01 10 "SendMessageReply" 01 FF 82 00 01 02 01 07 "Success" 01 02 00
       01 07 "History" 01 FF 86 00 00 00)");
const ByteVector kMessageList67 =
    Whole(R"(1F FF 85 02 01 01 10 "[]shared.Message" 01 FF 86 00 01 FF 84 00 00)");
const ByteVector kMessage66 = Whole(
    R"(2C FF 83 03 01 01 07 "Message" 01 FF 84 00 01 02 01 06 "Sender" 01 0C 00
       01 07 "Content" 01 0C 00 00 00)");
const ByteVector kReplyValue65 = Whole(R"(11 FF 82 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)");

class StreamEncoderTest : public ::testing::Test {
 protected:
  TypeRegistry registry;  // a fresh process
  RecordingSink sink;
  StreamEncoder encoder{sink, registry};

  static SendMessageReply AnnSaysHi() {
    SendMessageReply reply;
    reply.Success = true;
    reply.History.push_back({"ann", "hi"});
    return reply;
  }
};

TEST_F(StreamEncoderTest, FirstResponseOfAProcessWhoseFirstCallIsSendMessage) {
  Response header{"ChatServer.SendMessage", 0, ""};
  ASSERT_FALSE(encoder.WriteValue(header));
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_MESSAGES(sink, kResponseDescription, kSendMessageHeader, kSendMessageReply65,
                  kMessageList67, kMessage66, kReplyValue65);
  EXPECT_EQ(sink.All().size(), 237u);
  EXPECT_EQ(sink.messages[0].size(), 58u);
}

TEST_F(StreamEncoderTest, ResponseHeaderWithSeq300) {
  ASSERT_FALSE(encoder.WriteValue(Response{"ChatServer.SendMessage", 300, ""}));
  EXPECT_MESSAGES(sink, kResponseDescription,
                  Whole(R"(1F FF 80 01 16 "ChatServer.SendMessage" 01 FE 01 2C 00)"));
}

TEST_F(StreamEncoderTest, ResponseFieldsLeftOutAndDeltas) {
  ASSERT_FALSE(encoder.WriteValue(Response{"M", 5, ""}));
  ASSERT_FALSE(encoder.WriteValue(Response{"M", 0, "bad"}));
  ASSERT_FALSE(encoder.WriteValue(Response{"", 0, ""}));
  EXPECT_MESSAGES(sink, kResponseDescription, Framed(R"(FF 80 01 01 "M" 01 05 00)"),
                  Framed(R"(FF 80 01 01 "M" 02 03 "bad" 00)"), Whole("03 FF 80 00"));
}

TEST_F(StreamEncoderTest, ErrorReplyFirstGivesEmptyBodyTheNextId) {
  ASSERT_FALSE(
      encoder.WriteValue(Response{"ChatServer.Ping", 0, "rpc: can't find method ChatServer.Ping"}));
  ASSERT_FALSE(encoder.WriteValue(EmptyBody{}));
  ASSERT_FALSE(encoder.WriteValue(Response{"ChatServer.Ping", 1, "x"}));
  ASSERT_FALSE(encoder.WriteValue(EmptyBody{}));
  ASSERT_EQ(sink.messages.size(), 6u);
  EXPECT_EQ(Hex(sink.messages[2]), Hex(WireBytes("0A FF 81 03 01 02 FF 82 00 00 00")));
  EXPECT_EQ(Hex(sink.messages[3]), Hex(WireBytes("03 FF 82 00")));
  EXPECT_EQ(Hex(sink.messages[5]), Hex(WireBytes("03 FF 82 00")));  // described once
}

// A fresh server, one client: GetHistory with Seq 0, then SendMessage with
// Seq 1 from "ann" saying "hi".
TEST_F(StreamEncoderTest, FirstExchangeServerSide) {
  ASSERT_FALSE(encoder.WriteValue(Response{"ChatServer.GetHistory", 0, ""}));
  ASSERT_FALSE(encoder.WriteValue(GetHistoryReply{}));
  EXPECT_MESSAGES(
      sink, kResponseDescription, Whole(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)"),
      Whole(R"(2A FF 81 03 01 01 0F "GetHistoryReply" 01 FF 82 00 01 01 01 07 "History" 01 FF 86
           00 00 00)"),
      kMessageList67, kMessage66, Whole("03 FF 82 00"));
  EXPECT_EQ(sink.All().size(), 209u);

  sink.messages.clear();
  ASSERT_FALSE(encoder.WriteValue(Response{"ChatServer.SendMessage", 1, ""}));
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_MESSAGES(
      sink, Whole(R"(1D FF 80 01 16 "ChatServer.SendMessage" 01 01 00)"),
      Whole(R"(37 FF 87 03 01 01 10 "SendMessageReply" 01 FF 88 00 01 02 01 07 "Success" 01 02 00
           01 07 "History" 01 FF 86 00 00 00)"),
      Whole(R"(11 FF 88 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)"));
}

TEST_F(StreamEncoderTest, SecondValueOfADescribedTypeCarriesNoDescription) {
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  sink.messages.clear();
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_MESSAGES(sink, Whole(R"(11 FF 80 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)"));
}

TEST_F(StreamEncoderTest, SecondStreamGetsTheSameIdsAndAllDescriptionsAgain) {
  ASSERT_FALSE(encoder.WriteValue(Response{"ChatServer.SendMessage", 0, ""}));
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  RecordingSink second_sink;
  StreamEncoder second(second_sink, registry);
  ASSERT_FALSE(second.WriteValue(Response{"ChatServer.SendMessage", 0, ""}));
  ASSERT_FALSE(second.WriteValue(AnnSaysHi()));
  EXPECT_EQ(Hex(second_sink.All()), Hex(sink.All()));
  EXPECT_EQ(second_sink.messages.size(), 6u);
}

TEST_F(StreamEncoderTest, HistoryElementsAreWrittenInFull) {
  GetHistoryReply reply;
  reply.History.push_back({"", "hi"});
  reply.History.push_back({"", ""});
  reply.History.push_back({"a", ""});
  ASSERT_FALSE(encoder.WriteValue(reply));
  ASSERT_EQ(sink.messages.size(), 4u);
  EXPECT_EQ(Hex(sink.messages[3]), Hex(Framed(R"(FF 80 01 03 02 02 "hi" 00 00 01 01 "a" 00 00)")));
}

// A long history with texts of every length up to 300 bytes (one- and
// two-byte lengths, the storage growing on the way), checked against the same
// layout built with the primitive encodings.
TEST_F(StreamEncoderTest, LongHistoryMatchesThePrimitiveEncodings) {
  GetHistoryReply reply;
  std::vector<std::uint8_t> payload;
  PutSigned(payload, 64);  // GetHistoryReply is the first type
  PutUnsigned(payload, 1);
  PutUnsigned(payload, 3000);
  for (std::size_t i = 0; i < 3000; ++i) {
    Message m{std::string(i % 7 == 0 ? 0 : i % 13, 's'), std::string(i % 301, 'c')};
    reply.History.push_back(m);
    std::size_t last = 0;
    if (!m.Sender.empty()) {
      PutUnsigned(payload, 1);
      PutText(payload, m.Sender);
      last = 1;
    }
    if (!m.Content.empty()) {
      PutUnsigned(payload, 2 - last);
      PutText(payload, m.Content);
    }
    payload.push_back(0);
  }
  payload.push_back(0);
  ByteVector expected;
  PutUnsigned(expected, payload.size());
  expected.insert(expected.end(), payload.begin(), payload.end());

  ASSERT_FALSE(encoder.WriteValue(reply));
  ASSERT_EQ(sink.messages.size(), 4u);
  EXPECT_TRUE(sink.messages[3] == expected);
  ASSERT_FALSE(encoder.WriteValue(reply));  // the retained storage gives the same bytes
  EXPECT_TRUE(sink.messages[4] == expected);
}

TEST_F(StreamEncoderTest, TopLevelValuesThatAreNotRecords) {
  ASSERT_FALSE(encoder.WriteValue(std::uint64_t{7}));
  ASSERT_FALSE(encoder.WriteValue(std::string()));
  ASSERT_FALSE(encoder.WriteValue(false));
  ASSERT_FALSE(encoder.WriteValue(std::int8_t{-1}));
  ASSERT_FALSE(encoder.WriteValue(std::vector<std::uint8_t>{0xAB}));
  ASSERT_FALSE(encoder.WriteValue(1.0));
  ASSERT_FALSE(encoder.WriteValue(std::vector<std::string>{"", "x"}));
  EXPECT_MESSAGES(sink, Whole("03 06 00 07"), Whole("03 0C 00 00"), Whole("03 02 00 00"),
                  Whole("03 04 00 01"), Whole("04 0A 00 01 AB"), Whole("05 08 00 FE F0 3F"),
                  // a list without a declared name, at top level: the empty name
                  Framed("7F 02 01 02 FF 80 00 01 0C 00 00"), Framed(R"(FF 80 00 02 00 01 "x")"));
}

TEST_F(StreamEncoderTest, NilValueIsRefusedAndNothingIsWritten) {
  Error error = encoder.WriteValue(TypeOf<Response>(), nullptr);
  EXPECT_EQ(error.text(), "codec: cannot encode nil value");
  EXPECT_EQ(encoder.WriteValue(std::optional<Response>()).text(), "codec: cannot encode nil value");
  EXPECT_TRUE(sink.messages.empty());
  // A present reference is written as the referenced value.
  ASSERT_FALSE(encoder.WriteValue(std::optional<Response>(Response{"M", 0, ""})));
  EXPECT_MESSAGES(sink, kResponseDescription, Framed(R"(FF 80 01 01 "M" 00)"));
}

TEST_F(StreamEncoderTest, DescriptionRecordsAreNeverDescribed) {
  TypeDescription d;
  d.Record = StructDescription{{"", 65}, {}};
  ASSERT_FALSE(encoder.WriteValue(d));
  EXPECT_MESSAGES(sink, Framed("20 03 01 02 FF 82 00 00 00"));
}

// ---- records with references, numbers and hidden fields -------------------

struct Leaf {
  std::string Text;
};
constexpr auto DescribeRecord(Tag<Leaf>) {
  return Record<Leaf>("enctest", "Leaf", Field<&Leaf::Text>("Text"));
}

struct Holder {
  std::optional<Leaf> Ref;          // 0
  std::int32_t count = 0;           // hidden
  std::optional<std::int16_t> N;    // 1
  double F = 0;                     // 2
  Leaf Nested;                      // 3
  std::vector<std::int64_t> Flags;  // 4
};
constexpr auto DescribeRecord(Tag<Holder>) {
  return Record<Holder>("enctest", "Holder", Field<&Holder::Ref>("Ref"),
                        Field<&Holder::count>("count"), Field<&Holder::N>("N"),
                        Field<&Holder::F>("F"), Field<&Holder::Nested>("Nested"),
                        Field<&Holder::Flags>("Flags"));
}

TEST_F(StreamEncoderTest, ReferencesHiddenFieldsAndNestedRecords) {
  Holder h;
  h.count = 9;  // never travels
  ASSERT_FALSE(encoder.WriteValue(h));
  // Holder 64, Leaf 65 (field Ref, followed), []int64 66.
  EXPECT_MESSAGES(
      sink,
      Framed(R"(7F 03 01 01 06 "Holder" 01 FF 80 00 01 05 01 03 "Ref" 01 FF 82 00 01 01 "N" 01 04
                00 01 01 "F" 01 08 00 01 06 "Nested" 01 FF 82 00 01 05 "Flags" 01 FF 84 00 00 00)"),
      Framed(R"(FF 81 03 01 01 04 "Leaf" 01 FF 82 00 01 01 01 04 "Text" 01 0C 00 00 00)"),
      Framed(R"(FF 83 02 01 01 07 "[]int64" 01 FF 84 00 01 04 00 00)"),
      Framed("FF 80 04 00 00"));  // only Nested, field 3: delta 4, an empty record
  sink.messages.clear();

  h.Ref = Leaf{};
  h.N = 0;  // present but zero: left out
  h.F = -0.0;
  h.Flags = {0, -1};
  ASSERT_FALSE(encoder.WriteValue(h));
  EXPECT_MESSAGES(sink, Framed("FF 80 01 00 03 00 01 02 00 01 00"));
  sink.messages.clear();

  h.N = -3;
  h.F = 0.5;
  h.Nested.Text = "x";
  h.Flags.clear();
  ASSERT_FALSE(encoder.WriteValue(h));
  EXPECT_MESSAGES(sink, Framed(R"(FF 80 01 00 01 05 01 FE E0 3F 01 01 01 "x" 00 00)"));
}

struct OnlyHidden {
  std::int32_t count = 0;
};
constexpr auto DescribeRecord(Tag<OnlyHidden>) {
  return Record<OnlyHidden>("enctest", "OnlyHidden", Field<&OnlyHidden::count>("count"));
}

// A record with fields of which none travels is refused after its
// description has gone out; the description is not sent again.
TEST_F(StreamEncoderTest, RecordWithoutSentFieldsIsRefused) {
  EXPECT_EQ(encoder.WriteValue(OnlyHidden{5}).text(),
            "codec: type enctest.OnlyHidden has no exported fields");
  EXPECT_MESSAGES(sink, Framed(R"(7F 03 01 01 0A "OnlyHidden" 01 FF 80 00 00 00)"));
  EXPECT_EQ(encoder.WriteValue(OnlyHidden{5}).text(),
            "codec: type enctest.OnlyHidden has no exported fields");
  EXPECT_EQ(sink.messages.size(), 1u);
  ASSERT_FALSE(encoder.WriteValue(std::int64_t{-3}));  // the encoder goes on
  EXPECT_EQ(Hex(sink.messages.back()), "03 04 00 05");
}

// ---- failures of the sink ----------------------------------------------------

TEST_F(StreamEncoderTest, FailedDescriptionIsSentAgainBeforeTheNextValue) {
  sink.fail_writes = {1};  // the description of the list (67 after 65... here 64, 66, 65)
  Error error = encoder.WriteValue(AnnSaysHi());
  EXPECT_EQ(error.text(), "sink broke");
  // SendMessageReply went out; the list failed; Message and the value did not go.
  EXPECT_EQ(sink.messages.size(), 1u);
  sink.messages.clear();
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_MESSAGES(sink,
                  Whole(R"(1F FF 83 02 01 01 10 "[]shared.Message" 01 FF 84 00 01 FF 82 00 00)"),
                  Whole(R"(2C FF 81 03 01 01 07 "Message" 01 FF 82 00 01 02 01 06 "Sender" 01 0C 00
                       01 07 "Content" 01 0C 00 00 00)"),
                  Whole(R"(11 FF 80 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)"));
}

TEST_F(StreamEncoderTest, FailedValueKeepsTheDescriptionsAndTheEncoderUsable) {
  sink.fail_writes = {3};  // the value after three descriptions
  EXPECT_EQ(encoder.WriteValue(AnnSaysHi()).text(), "sink broke");
  EXPECT_EQ(sink.messages.size(), 3u);
  sink.messages.clear();
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_MESSAGES(sink, Whole(R"(11 FF 80 01 01 01 01 01 03 "ann" 01 02 "hi" 00 00)"));
}

TEST_F(StreamEncoderTest, FailedTopDescriptionWritesNothingMore) {
  sink.fail_writes = {0};
  EXPECT_EQ(encoder.WriteValue(AnnSaysHi()).text(), "sink broke");
  EXPECT_TRUE(sink.messages.empty());
  ASSERT_FALSE(encoder.WriteValue(AnnSaysHi()));
  EXPECT_EQ(sink.messages.size(), 4u);
}

struct TwoLists {
  std::vector<Leaf> Left;
  std::vector<Message> Right;
};
constexpr auto DescribeRecord(Tag<TwoLists>) {
  return Record<TwoLists>("enctest", "TwoLists", Field<&TwoLists::Left>("Left"),
                          Field<&TwoLists::Right>("Right"));
}

// Within one value the first error wins and the walk goes on at the levels
// above: a sibling's description still goes out. What went out in full is
// never sent twice on the stream, and everything that did not is sent before
// the next value, even below a type that is already described.
TEST_F(StreamEncoderTest, EveryDescriptionReachesTheStreamExactlyOnceAfterFailures) {
  // TwoLists 64, Leaf 65, []Leaf 66, Message 67, []Message 68.
  sink.fail_writes = {1, 3};  // []Leaf, then []Leaf again in the second call
  TwoLists v;
  v.Left.push_back({"l"});
  v.Right.push_back({"s", "c"});
  Error error = encoder.WriteValue(v);
  EXPECT_EQ(error.text(), "sink broke");
  // Writes: 0 TwoLists, 1 []Leaf (fails), 2 []Message (still written).
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(LeadingTypeId(sink.messages[0]), -64);
  EXPECT_EQ(LeadingTypeId(sink.messages[1]), -68);

  // Write 3, the retried []Leaf, fails: the value fails again before anything
  // else is sent. The third call completes the stream.
  EXPECT_EQ(encoder.WriteValue(v).text(), "sink broke");
  sink.fail_writes.clear();
  ASSERT_FALSE(encoder.WriteValue(v));

  std::vector<std::int64_t> described;
  std::size_t values = 0;
  for (const ByteVector& m : sink.messages) {
    std::int64_t id = LeadingTypeId(m);
    if (id < 0) {
      described.push_back(-id);
    } else {
      ++values;
    }
  }
  EXPECT_EQ(values, 1u);
  std::vector<std::int64_t> sorted = described;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::int64_t>{64, 65, 66, 67, 68}))
      << ::testing::PrintToString(described);
  EXPECT_EQ(Hex(sink.messages.back()),
            Hex(Framed(R"(FF 80 01 01 01 01 "l" 00 01 01 01 01 "s" 01 01 "c" 00 00)")));
}

}  // namespace
}  // namespace velmorin::codec
