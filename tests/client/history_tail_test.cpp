// A history reply read from a known index on: the new messages built, the
// held ones compared, and replies shaped as another server may shape them.
#include "client/history_tail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "shared/chat_records.h"

namespace velmorin::client {
namespace {

using shared::Message;

// The stream bytes of `value`, written by an encoder of its own numbering.
template <class T>
std::string Encode(const T& value) {
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  // EXPECT is used and not ASSERT because a fatal ASSERT returns without a value, which does not
  // compile in a function that returns a string.
  EXPECT_FALSE(encoder.WriteValue(value));
  return sink.data;
}

// Reads the first value of `stream` into `tail`.
Error Read(const std::string& stream, HistoryTail& tail) {
  codec::MemorySource source(
      codec::Bytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  codec::StreamDecoder decoder(source);
  return tail.ReadFrom(decoder);
}

shared::GetHistoryReply History(const std::vector<Message>& messages) {
  shared::GetHistoryReply reply;
  for (const Message& m : messages) reply.History.push_back(m);
  return reply;
}

// The second and third messages each have one empty field. The encoder leaves an empty field out
// of the stream, so these two exercise the comparison of a held empty text with a field that never
// arrives.
const std::vector<Message> kFour = {{"ann", "hi"}, {"bob", ""}, {"", "anonymous"}, {"ann", "bye"}};

TEST(HistoryTailTest, KeepsTheMessagesFromIndexOnAndComparesTheHeldOnes) {
  // `from` is the index of the first message wanted, and `held` ends just before it: its last
  // entry is compared with index from - 1, the one before with from - 2, and so on. With from 3
  // and three held, held[0] meets kFour[0], so {"eve", "hi"} against {"ann", "hi"} breaks the
  // continuation. With from 1 and two held, {"ann", "hi"} meets index 0 and {"eve", "x"} has no
  // counterpart.
  struct Case {
    const char* name;
    std::size_t from;
    std::vector<Message> held;
    bool continues;
    std::vector<Message> kept;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"whole history", 0, {}, true, kFour},
      {"the last two, the one before held", 2, {{"bob", ""}}, true, {kFour[2], kFour[3]}},
      {"all held, nothing new", 4, kFour, true, {}},
      {"an empty field compared with a left-out one", 3, {{"", "anonymous"}}, true, {kFour[3]}},
      {"the held message differs", 2, {{"bob", "something"}}, false, {}},
      {"an older held message differs", 3, {{"eve", "hi"}, {"bob", ""}, {"", "anonymous"}},
       false, {}},
      {"a held text where the reply left the field out", 2, {{"bob", "x"}}, false, {}},
      {"the reply is shorter than what is held", 5, {}, false, {}},
      {"more held than the index: only the last ones count", 1, {{"eve", "x"}, kFour[0]}, true,
       {kFour[1], kFour[2], kFour[3]}},
  };
  // clang-format on
  const std::string stream = Encode(History(kFour));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tail gathers the result of its read, so each row gets a new one while the encoded stream
    // is shared.
    HistoryTail tail(c.from, c.held);
    ASSERT_FALSE(Read(stream, tail));
    // The length counts the whole history in the reply, not the part kept, and is 4 even on rows
    // where the held messages do not match.
    EXPECT_EQ(tail.length(), 4u);
    EXPECT_EQ(tail.continues(), c.continues);
    // On the rows that do not continue, nothing is kept, although the reply does hold messages
    // from the index on.
    EXPECT_EQ(tail.messages(), c.kept);
  }
}

TEST(HistoryTailTest, ReadsAnEmptyHistoryAndASendReply) {
  HistoryTail empty;
  // An empty list is left out of the stream, so the tail sees a reply without a History field and
  // must take that as length 0.
  ASSERT_FALSE(Read(Encode(shared::GetHistoryReply{}), empty));
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(empty.continues());
  EXPECT_TRUE(empty.messages().empty());

  // The same reader serves both reply records; this one carries Success ahead of History.
  shared::SendMessageReply sent;
  sent.Success = true;
  sent.History.push_back({"ann", "hi"});
  sent.History.push_back({"bob", "yo"});
  HistoryTail tail(1, {{"ann", "hi"}});
  ASSERT_FALSE(Read(Encode(sent), tail));
  EXPECT_TRUE(tail.success());
  EXPECT_TRUE(tail.continues());
  EXPECT_EQ(tail.messages(), (std::vector<Message>{{"bob", "yo"}}));
}

// A reply as another server may write it: its own record names, fields in
// another order, and fields the chat records do not have, of several kinds,
// in the reply and in each message.
struct OtherNote {
  std::int64_t Level = 0;
  std::vector<std::string> Tags;
};
struct OtherMessage {
  // Content comes before Sender here, the reverse of the chat record, so a reader that went by
  // field position would swap the two texts.
  std::vector<std::uint8_t> Avatar;
  std::string Content;
  OtherNote Note;
  double Score = 0;
  std::string Sender;
};
struct OtherReply {
  std::vector<OtherMessage> History;
  std::string Server;
  bool Success = false;
  std::vector<OtherNote> Notes;
};

constexpr auto DescribeRecord(codec::Tag<OtherNote>) {
  // The Field list gives the names and the order that go into the stream's description; the C++
  // member names play no part in it.
  return codec::Record<OtherNote>("other", "Note", codec::Field<&OtherNote::Level>("Level"),
                                  codec::Field<&OtherNote::Tags>("Tags"));
}
constexpr auto DescribeRecord(codec::Tag<OtherMessage>) {
  return codec::Record<OtherMessage>(
      "other", "Line", codec::Field<&OtherMessage::Avatar>("Avatar"),
      codec::Field<&OtherMessage::Content>("Content"), codec::Field<&OtherMessage::Note>("Note"),
      codec::Field<&OtherMessage::Score>("Score"), codec::Field<&OtherMessage::Sender>("Sender"));
}
constexpr auto DescribeRecord(codec::Tag<OtherReply>) {
  return codec::Record<OtherReply>("other", "Answer", codec::Field<&OtherReply::History>("History"),
                                   codec::Field<&OtherReply::Server>("Server"),
                                   codec::Field<&OtherReply::Success>("Success"),
                                   codec::Field<&OtherReply::Notes>("Notes"));
}

TEST(HistoryTailTest, MatchesFieldsByNameAndPassesOverOthers) {
  OtherReply reply;
  reply.Server = "elsewhere";
  reply.Success = true;
  // Notes follow History on the wire, so the reader has to step over a list of records after it
  // has finished with the messages.
  reply.Notes = {{1, {"a"}}, {2, {}}};
  reply.History = {{{1, 2}, "first", {7, {"x", "y"}}, 0.5, "ann"},
                   {{}, "second", {}, 0, "bob"},
                   {{3}, "third", {9, {"z"}}, 1.5, "cy"}};
  // Index 2 with one held message compares {"bob", "second"} with index 1 and leaves {"cy",
  // "third"} as the new one.
  HistoryTail tail(2, {{"bob", "second"}});
  ASSERT_FALSE(Read(Encode(reply), tail));
  EXPECT_EQ(tail.length(), 3u);
  EXPECT_TRUE(tail.success());
  EXPECT_TRUE(tail.continues());
  EXPECT_EQ(tail.messages(), (std::vector<Message>{{"cy", "third"}}));
}

// Kinds that the reply records do not allow are refused, as the record
// decoder refuses them.
struct WrongHistory {
  std::string History;
};
struct WrongSender {
  std::int64_t Sender = 0;
};
struct WrongSenderReply {
  std::vector<WrongSender> History;
};
constexpr auto DescribeRecord(codec::Tag<WrongHistory>) {
  return codec::Record<WrongHistory>("other", "A", codec::Field<&WrongHistory::History>("History"));
}
constexpr auto DescribeRecord(codec::Tag<WrongSender>) {
  return codec::Record<WrongSender>("other", "B", codec::Field<&WrongSender::Sender>("Sender"));
}
constexpr auto DescribeRecord(codec::Tag<WrongSenderReply>) {
  return codec::Record<WrongSenderReply>("other", "C",
                                         codec::Field<&WrongSenderReply::History>("History"));
}

TEST(HistoryTailTest, RefusesAHistoryOrSenderOfAnotherKind) {
  HistoryTail tail;
  EXPECT_EQ(Read(Encode(WrongHistory{"no"}), tail),
            Error::Text("history reply: History is not a list"));
  // The braces are, from the outside, the reply, its list and one record with Sender 5. A Sender
  // of 0 would be left out of the value.
  EXPECT_EQ(Read(Encode(WrongSenderReply{{{5}}}), tail),
            Error::Text("history reply: a message's Sender or Content is not a text"));
}

TEST(HistoryTailTest, ACutOffReplyFailsWithTheDecodersText) {
  std::string stream = Encode(History(kFour));
  // The stream ends with the final letter of "bye", the end mark of the message and the end mark
  // of the reply. Without these three bytes the last length prefix promises more than follows.
  stream.resize(stream.size() - 3);
  HistoryTail tail;
  const Error error = Read(stream, tail);
  // The text is compared after this check, so a read that wrongly succeeds stops the test here.
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "unexpected EOF");
}

}  // namespace
}  // namespace velmorin::client
