// The stream dump: both directions of the first exchange shown in full, fields
// no local record knows, the wire kinds this program never writes itself, and
// the first byte that does not fit, with its offset and the reader's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "client/wire_dump.h"
#include "codec/byte_io.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "codec/wire_primitives.h"
#include "shared/chat_records.h"
#include "tests/e2e/first_exchange.h"
#include "tests/e2e/wire_notation.h"

namespace velmorin::client {
namespace {

using e2e::kFirstRequest;
using e2e::kFirstResponse;
using e2e::kSecondRequest;
using e2e::kSecondResponse;

struct Dumped {
  std::string text;
  DumpOutcome outcome;
};

// Both streams are local, so no dump sees bytes or output of an earlier one. The input may contain
// zero bytes, since a std::string carries its own length.
Dumped Dump(const std::string& bytes) {
  std::istringstream in(bytes);
  std::ostringstream out;
  Dumped d;
  d.outcome = DumpStream(in, out);
  d.text = out.str();
  return d;
}

// One message: the length prefix, then the payload.
std::string Message(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  // A length below 128 takes one byte. A larger one is written as the negated count of its bytes
  // followed by those bytes, high byte first: 300 becomes FE 01 2C.
  codec::PutUnsigned(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return std::string(out.begin(), out.end());
}

// A payload built from numbers and texts. Long chains of them are laid out
// by hand, a line to a group of related values, with the formatter off.
class Payload {
 public:
  // The comma operator runs the append first and then yields the object, so calls can be chained
  // and the bytes land in the order written.
  Payload& U(std::uint64_t x) { return codec::PutUnsigned(bytes, x), *this; }
  // The sign goes into the lowest bit: 64 is written as the unsigned 128 (FF 80), and -64 as 127
  // (7F). A type identifier at the start of a message is negative for a description and positive
  // for a value.
  Payload& S(std::int64_t x) { return codec::PutSigned(bytes, x), *this; }
  Payload& F(double x) { return codec::PutFloat(bytes, x), *this; }
  // A text is its byte count and then its bytes, so "in" takes three bytes: 02 69 6E.
  Payload& T(std::string_view t) { return codec::PutText(bytes, t), *this; }
  // A FieldDescription: delta, name, delta, type, end.
  Payload& Field(std::string_view name, std::int64_t id) { return U(1).T(name).U(1).S(id).U(0); }
  // The length prefix is added last, when the size is known. The payload itself stays unframed and
  // can still be appended to.
  std::string Framed() const { return Message(bytes); }
  // Left public because the interface test needs the size and the raw bytes of one payload to
  // place them inside another.
  std::vector<std::uint8_t> bytes;
};

TEST(WireDumpTest, TheClientDirectionOfTheFirstExchange) {
  const Dumped d = Dump(kFirstRequest + kSecondRequest);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text();
  EXPECT_EQ(d.outcome.messages, 7u);
  // The left column is the offset in hexadecimal, and a message's offset is that of its length
  // prefix: message 1 has 1 + 46 bytes, so message 2 starts at 2f. A field's offset is that of its
  // value, after the delta byte. Seq is missing from message 2 because it is 0 there and zero
  // fields are not sent.
  EXPECT_EQ(d.text,
            "00000000  message 1, 46 bytes: description of #64\n"
            "00000002    record \"Request\" #64, 2 fields\n"
            "00000013      field 0 \"ServiceMethod\": string\n"
            "00000025      field 1 \"Seq\": uint\n"
            "0000002f  message 2, 26 bytes: value of Request #64\n"
            "00000033    ServiceMethod (string): \"ChatServer.GetHistory\"\n"
            "0000004a  message 3, 26 bytes: description of #65\n"
            "0000004d    record \"GetHistoryArgs\" #65, no fields\n"
            "00000065  message 4, 3 bytes: value of GetHistoryArgs #65\n"
            "00000068    (no fields set)\n"
            "00000069  message 5, 29 bytes: value of Request #64\n"
            "0000006d    ServiceMethod (string): \"ChatServer.SendMessage\"\n"
            "00000085    Seq (uint): 1\n"
            "00000087  message 6, 52 bytes: description of #66\n"
            "0000008a    record \"SendMessageArgs\" #66, 2 fields\n"
            "000000a3      field 0 \"Sender\": string\n"
            "000000ae      field 1 \"Content\": string\n"
            "000000bc  message 7, 12 bytes: value of SendMessageArgs #66\n"
            "000000c0    Sender (string): \"ann\"\n"
            "000000c5    Content (string): \"hi\"\n"
            "000000c9  end of stream: 7 messages, 201 bytes\n");
}

TEST(WireDumpTest, TheServerDirectionOfTheFirstExchange) {
  const Dumped d = Dump(kFirstResponse + kSecondResponse);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text();
  // In message 3 the History field is shown as a bare #67, since that list is described one
  // message later. By message 8 the description is known, and the same number is shown with its
  // name. The second response does not repeat the descriptions of 64, 66 and 67.
  EXPECT_EQ(d.text,
            "00000000  message 1, 57 bytes: description of #64\n"
            "00000002    record \"Response\" #64, 3 fields\n"
            "00000014      field 0 \"ServiceMethod\": string\n"
            "00000026      field 1 \"Seq\": uint\n"
            "0000002e      field 2 \"Error\": string\n"
            "0000003a  message 2, 26 bytes: value of Response #64\n"
            "0000003e    ServiceMethod (string): \"ChatServer.GetHistory\"\n"
            "00000055  message 3, 42 bytes: description of #65\n"
            "00000058    record \"GetHistoryReply\" #65, 1 field\n"
            "00000071      field 0 \"History\": #67\n"
            "00000080  message 4, 31 bytes: description of #67\n"
            "00000083    list \"[]shared.Message\" #67 of #66\n"
            "000000a0  message 5, 44 bytes: description of #66\n"
            "000000a3    record \"Message\" #66, 2 fields\n"
            "000000b4      field 0 \"Sender\": string\n"
            "000000bf      field 1 \"Content\": string\n"
            "000000cd  message 6, 3 bytes: value of GetHistoryReply #65\n"
            "000000d0    (no fields set)\n"
            "000000d1  message 7, 29 bytes: value of Response #64\n"
            "000000d5    ServiceMethod (string): \"ChatServer.SendMessage\"\n"
            "000000ed    Seq (uint): 1\n"
            "000000ef  message 8, 55 bytes: description of #68\n"
            "000000f2    record \"SendMessageReply\" #68, 2 fields\n"
            "0000010c      field 0 \"Success\": bool\n"
            "00000118      field 1 \"History\": []shared.Message #67\n"
            "00000127  message 9, 17 bytes: value of SendMessageReply #68\n"
            "0000012b    Success (bool): true\n"
            "0000012d    History ([]shared.Message #67): 1 element\n"
            "0000012e      [0] (Message #66):\n"
            "0000012f        Sender (string): \"ann\"\n"
            "00000134        Content (string): \"hi\"\n"
            "00000139  end of stream: 9 messages, 313 bytes\n");
}

// A peer whose SendMessageArgs carries more than any local record knows.
struct Part {
  std::string Note;
  std::vector<std::int64_t> Points;
};
// The fields after Content bring in a signed number, raw bytes, a list of records, a bool and an
// unsigned number, so the dump has to rely on the description in the stream for them.
struct WideArgs {
  std::string Sender;
  std::string Content;
  std::int64_t Time = 0;
  std::vector<std::uint8_t> Blob;
  std::vector<Part> Parts;
  bool Urgent = false;
  std::uint32_t Tries = 0;
};
constexpr auto DescribeRecord(codec::Tag<Part>) {
  return codec::Record<Part>("peer", "Part", codec::Field<&Part::Note>("Note"),
                             codec::Field<&Part::Points>("Points"));
}
constexpr auto DescribeRecord(codec::Tag<WideArgs>) {
  return codec::Record<WideArgs>(
      "peer", "SendMessageArgs", codec::Field<&WideArgs::Sender>("Sender"),
      codec::Field<&WideArgs::Content>("Content"), codec::Field<&WideArgs::Time>("Time"),
      codec::Field<&WideArgs::Blob>("Blob"), codec::Field<&WideArgs::Parts>("Parts"),
      codec::Field<&WideArgs::Urgent>("Urgent"), codec::Field<&WideArgs::Tries>("Tries"));
}

TEST(WireDumpTest, FieldsNoLocalRecordKnowsAreShownByTheirDescription) {
  // A new registry starts numbering at 64, which the search for "#64" and the numbers in the
  // expected text depend on.
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  // Urgent is false and therefore not sent: the delta before Tries is 2 instead of 1, and the dump
  // goes from Parts straight to Tries. The second Part has both fields empty and must still appear
  // as an element.
  WideArgs args{"ann", "hi", -5, {0xde, 0xad}, {{"a", {1, -2}}, {"", {}}}, false, 3};
  ASSERT_FALSE(encoder.WriteValue(args));
  const Dumped d = Dump(sink.data);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text();
  // The part of the dump that shows the value.
  const std::size_t value = d.text.find("value of SendMessageArgs #64");
  // This has to be fatal: with npos the search below would start from the end of the dump and cut
  // out the wrong lines.
  ASSERT_NE(value, std::string::npos) << d.text;
  std::string shown;
  // Going back to the newline before the match gives the start of the "message 5" line, because
  // the match itself lies in the middle of it.
  std::istringstream lines(d.text.substr(d.text.rfind('\n', value) + 1));
  // Ten characters are the eight digits of the offset and the two spaces after it. Dropping them
  // keeps the expected text independent of how long the descriptions are.
  for (std::string line; std::getline(lines, line);) shown += line.substr(10) + "\n";
  // Four descriptions come first, one each for 64 to 67, so the value is message 5.
  EXPECT_EQ(shown,
            "message 5, 31 bytes: value of SendMessageArgs #64\n"
            "  Sender (string): \"ann\"\n"
            "  Content (string): \"hi\"\n"
            "  Time (int): -5\n"
            "  Blob (bytes): 2 bytes: de ad\n"
            "  Parts ([]peer.Part #67): 2 elements\n"
            "    [0] (Part #65):\n"
            "      Note (string): \"a\"\n"
            "      Points ([]int64 #66): 2 elements\n"
            "        [0] (int): 1\n"
            "        [1] (int): -2\n"
            "    [1] (Part #65):\n"
            "      (no fields set)\n"
            "  Tries (uint): 3\n"
            "end of stream: 5 messages, " +
                std::to_string(sink.data.size()) + " bytes\n")
      << d.text;
}

TEST(WireDumpTest, MapsArraysNumbersAndInterfaceValues) {
  std::string stream;
  // 65: map[string]int; 66: an unnamed array of 2 uint; 64: "Odd" using them.
  // clang-format off
  stream += Payload().S(-65).U(4).U(1).U(1).T("map[string]int").U(1).S(65).U(0)
                .U(1).S(6).U(1).S(2).U(0).U(0).Framed();
  // The number after the negated identifier selects the kind of description: 1 an array, 2 a list,
  // 3 a record, 4 a map. Inside it, a delta of 2 jumps over the name straight to the identifier,
  // which is how the array stays unnamed. Then come the element type 3 (uint) and the length 2.
  stream += Payload().S(-66).U(1).U(1).U(2).S(66).U(0).U(1).S(3).U(1).S(2).U(0).U(0).Framed();
  // Field takes the plain type identifier: 4 is float, 7 complex and 8 interface, while 65 and 66
  // are the two types described above.
  stream += Payload().S(-64).U(3).U(1).U(1).T("Odd").U(1).S(64).U(0).U(1).U(5)
                .Field("M", 65).Field("F", 4).Field("C", 7).Field("I", 8).Field("A", 66)
                .U(0).U(0).Framed();
  // Each leading 1 is the delta to the next field: a map with one entry, a float, a complex number
  // as two floats, an interface whose empty type name means nil, and an array that repeats its
  // count before the elements 7 and 300.
  stream += Payload().S(64).U(1).U(1).T("k").S(-3).U(1).F(1.5).U(1).F(1).F(-2).U(1).U(0)
                .U(1).U(2).U(7).U(300).U(0).Framed();
  // 67: "Box" with one interface field; its value holds a string, then a
  // "Note" (68) whose description arrives inside the value and ends the
  // message, so the value goes on in the next one.
  stream += Payload().S(-67).U(3).U(1).U(1).T("Box").U(1).S(67).U(0).U(1).U(1)
                .Field("I", 8).U(0).U(0).Framed();
  // An interface value is the type's name, its identifier, a byte count and the value. The count 4
  // covers the zero put before a value that is not a record and the three bytes of "in".
  stream += Payload().S(67).U(1).T("string").S(6).U(4).U(0).T("in").U(0).Framed();
  // Kept apart from the message because its size, 4 bytes (01 01 78 00), has to be written before
  // it.
  Payload note_inner;
  note_inner.U(1).T("x").U(0);
  stream += Payload().S(67).U(1).T("Note").S(-68).U(3).U(1).U(1).T("Note").U(1).S(68).U(0)
                .U(1).U(1).Field("T", 6).U(0).U(0).Framed();
  // clang-format on
  Payload rest;
  // The message picks up where the interface value broke off: the identifier just described, the
  // byte count, then the value. The zero added after the value ends the Box record, not the Note.
  rest.S(68).U(note_inner.bytes.size());
  rest.bytes.insert(rest.bytes.end(), note_inner.bytes.begin(), note_inner.bytes.end());
  rest.U(0);
  stream += rest.Framed();

  const Dumped d = Dump(stream);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text() << "\n" << d.text;
  // Each line is looked for on its own, so neither the order of the lines nor the offsets in front
  // of them are checked here.
  for (const char* expected : {
           "    map \"map[string]int\" #65 from string to int\n",
           "    array \"\" #66 of 2 x uint\n",
           "    M (map[string]int #65): 1 entry\n",
           "      key (string): \"k\"\n",
           "        element (int): -3\n",
           "    F (float): 1.5\n",
           "    C (complex): (1, -2i)\n",
           "    I (interface): nil\n",
           "    A (#66): 2 elements\n",
           "      [1] (uint): 300\n",
           "    I (interface): holds \"string\" as string\n",
           "      4 bytes: 00 02 69 6e\n",
           "    I (interface): holds \"Note\" as Note #68\n",
           "      4 bytes: 01 01 78 00\n",
           "    (the value went on in 1 further message, after descriptions inside an interface "
           "value)\n",
       }) {
    EXPECT_NE(d.text.find(expected), std::string::npos) << expected << "in\n" << d.text;
  }
}

TEST(WireDumpTest, TheFirstByteThatDoesNotFitStopsTheDumpWithItsOffset) {
  using e2e::Wire;
  // clang-format off
  const std::string request = Wire(
      R"(2E 7F 03 01 01 07 "Request" 01 FF 80 00 01 02 01 0D "ServiceMethod" 01 0C 00
         01 03 "Seq" 01 06 00 00 00)");  // 47 bytes
  // The four bytes cut off are the reply value, a prefix and three bytes. The descriptions remain,
  // so a row can append a reply value of its own for type 65.
  const std::string history = kFirstResponse.substr(0, kFirstResponse.size() - 4);  // 205
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
    // Counted from the start of the whole stream. For "field beyond the description" the request
    // takes bytes 0 to 46, the next prefix is at 47, the identifier at 48 and 49, and the delta 3
    // at 50. That delta means field 2, and the record has fields 0 and 1. Where input runs out,
    // the offset is the end of the stream: 4 for "message cut off".
    std::uint64_t offset;
  } cases[] = {
      {"count byte out of range", Wire("80"), "codec: encoded unsigned integer out of range", 0},
      {"message cut off", Wire("05 FF 80 01"), "unexpected EOF", 4},
      {"prefix cut off", Wire("FE 01"), "unexpected EOF", 2},
      {"message too long", Wire("FB 02 00 00 00 00"), "invalid message length", 0},
      {"empty message", Wire("00"), "EOF", 1},
      {"identifier never described", Wire("03 FF C6 00"),
       "codec: bad data: undefined type <nil>", 1},
      {"description below 64", Wire("03 7D 00 00"), "codec: duplicate type received", 1},
      {"description sent twice", request + request, "codec: duplicate type received", 48},
      {"byte after a description", Wire("2F") + request.substr(1) + Wire("00"),
       "extra data in buffer", 47},
      {"field beyond the description", request + Wire("03 FF 80 03 00"),
       "codec: bad data: field numbers out of bounds", 50},
      {"text longer than its message", request + Wire("05 FF 80 01 7F 61"),
       "codec: slice length too large", 51},
      {"negative field delta", request + Wire("0C FF 80 F8 FF FF FF FF FF FF FF FF 00"),
       "codec: ignore decode: corrupted data: negative delta", 50},
      {"value that is not a record without its zero", Wire("03 06 01 07"),
       "codec: decode: corrupted data: non-zero delta for singleton", 2},
      {"number cut off", request + Wire("04 FF 80 02 FE"),
       "codec: invalid uint data length 2: exceeds input size 0", 51},
      {"list longer than its message", history + Wire("05 FF 82 01 05 00"),
       "codec: decoding array or slice: length exceeds input size (5 elements)", 209},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dumped d = Dump(c.bytes);
    EXPECT_EQ(d.outcome.error.text(), c.error) << d.text;
    EXPECT_EQ(d.outcome.error_offset, c.offset) << d.text;
    // The dump must report the failure in its text as well as in the outcome. The offset in this
    // line is decimal, unlike the hexadecimal column of the listing.
    EXPECT_NE(d.text.find("error at offset " + std::to_string(c.offset) + ": " + c.error),
              std::string::npos)
        << d.text;
  }
}

TEST(WireDumpTest, AFieldOfATypeNeverDescribedFailsWithTheDecodersText) {
  // 64: "R" with one field "f" of type 70, which is never described.
  // clang-format off
  std::string stream = Payload().S(-64).U(3).U(1).U(1).T("R").U(1).S(64).U(0).U(1).U(1)
                           .Field("f", 70).U(0).U(0).Framed();
  // clang-format on
  stream += Payload().S(64).U(1).U(5).U(0).Framed();
  // A field may name a type that is described later, as History does with 67 in the first
  // exchange. The description alone is therefore no error, and the missing type matters once a
  // value of 64 arrives.
  const Dumped d = Dump(stream);
  // The decoder names the number by the local registry, which has no type 70.
  EXPECT_EQ(d.outcome.error.text(), "codec: bad data: undefined type <nil>") << d.text;
}

// The dump reads as deep as the decoder does, and shows every level.
TEST(WireDumpTest, ARecordNested100000LevelsDeepIsShownWithItsLevel) {
  // 64: "Node" with a field "Kids", a list (65) of Node.
  // clang-format off
  std::string stream = Payload().S(-64).U(3).U(1).U(1).T("Node").U(1).S(64).U(0).U(1).U(1)
                           .Field("Kids", 65).U(0).U(0).Framed();
  // The list refers back to 64, so two descriptions are enough for a value of any depth.
  stream += Payload().S(-65).U(2).U(1).U(1).T("[]Node").U(1).S(65).U(0).U(1).S(64).U(0).U(0)
                .Framed();
  // clang-format on
  constexpr int kLevels = 100000;
  Payload value;
  value.S(64);
  // One level is the delta to Kids and a count of one element, which opens the next Node.
  for (int i = 0; i < kLevels; ++i) value.U(1).U(1);
  // There is one zero more than there are levels: the innermost Node has no fields and still needs
  // its end mark, as does each Node around it.
  for (int i = 0; i <= kLevels; ++i) value.U(0);
  stream += value.Framed();
  const Dumped d = Dump(stream);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text();
  // Indentation stops growing; the deepest lines carry their level.
  EXPECT_NE(d.text.find("level 200000: [0] (Node #64):\n"), std::string::npos);
  // Each Node inside another adds two levels, one for the list and one for its element, so 100000
  // of them end at 200000, and the content of the last is one deeper.
  EXPECT_NE(d.text.find("level 200001: (no fields set)\n"), std::string::npos);
  std::istringstream lines(d.text);
  std::size_t widest = 0;
  for (std::string line; std::getline(lines, line);) widest = std::max(widest, line.size());
  // With two more spaces for each level, the deepest lines would be about 400,000 characters wide.
  EXPECT_LT(widest, 120u);
}

// `depth` list types, each the element of the next, around an integer: 64
// is the outermost. A record "Deep" (numbered after the lists) has
// one field of the outermost list, and a value holds one element per level.
std::string NestedLists(int depth) {
  std::string stream;
  // The lists take 64 to 64 + depth - 1, so this is the first free number. With depth 2, 64 is a
  // list of 65, 65 is a list of int, and the record is 66.
  const std::int64_t record = 64 + depth;
  for (int i = 0; i < depth; ++i) {
    const std::int64_t id = 64 + i;
    // The element is the next list, which is described one message later; the last list holds
    // plain integers.
    const std::int64_t elem = i + 1 < depth ? id + 1 : codec::kIntId;
    stream += Payload().S(-id).U(2).U(1).U(2).S(id).U(0).U(1).S(elem).U(0).U(0).Framed();
  }
  // clang-format off
  stream += Payload().S(-record).U(3).U(1).U(1).T("Deep").U(1).S(record).U(0).U(1).U(1)
                .Field("L", 64).U(0).U(0).Framed();
  // clang-format on
  Payload value;
  value.S(record).U(1);
  // Each 1 is the element count of one list. Lists have no end mark, so the single zero after the
  // 5 closes the record.
  for (int i = 0; i < depth; ++i) value.U(1);
  value.S(5).U(0);
  stream += value.Framed();
  return stream;
}

TEST(WireDumpTest, ListsNestedAsDeepAsTheDecoderAcceptsAndOneLevelMore) {
  const Dumped accepted = Dump(NestedLists(9999));
  EXPECT_FALSE(accepted.outcome.error) << accepted.outcome.error.text();
  EXPECT_NE(accepted.text.find("level 10000: [0] (int): 5\n"), std::string::npos);
  // One more list type is enough to be refused, although the test above passes with a far deeper
  // value built from two types. Here it is the chain of distinct types that grows with the depth.
  const Dumped refused = Dump(NestedLists(10000));
  EXPECT_EQ(refused.outcome.error.text(), "invalid nesting depth");
}

TEST(WireDumpTest, AListThatContainsItselfNestsAsDeepAsItsMessage) {
  // 64: a list whose element type is itself; a value 50,000 levels deep.
  std::string stream = Payload().S(-64).U(2).U(1).U(2).S(64).U(0).U(1).S(64).U(0).U(0).Framed();
  constexpr int kLevels = 50000;
  Payload value;
  // A value that is not a record has a zero between its identifier and its content. The ones that
  // follow are element counts, and the final zero is the count of the innermost list, which is
  // empty.
  value.S(64).U(0);
  for (int i = 0; i < kLevels; ++i) value.U(1);
  value.U(0);
  stream += value.Framed();
  const Dumped d = Dump(stream);
  EXPECT_FALSE(d.outcome.error) << d.outcome.error.text();
  // The list has no name, so it is shown by its number alone. The outermost list is not an element
  // itself, and the 50000th list inside it appears at level 50001.
  EXPECT_NE(d.text.find("level 50001: [0] (#64): 0 elements\n"), std::string::npos)
      << d.text.substr(0, 2000);
}

TEST(WireDumpTest, DamagedStreamsEndWithAnErrorInsideTheInput) {
  // The first exchange in both directions, each byte in turn replaced by
  // values that break lengths, counts and identifiers, and cut short.
  const std::string streams[] = {kFirstRequest + kSecondRequest, kFirstResponse + kSecondResponse};
  for (const std::string& original : streams) {
    for (std::size_t i = 0; i < original.size(); ++i) {
      for (unsigned char b : {0x00, 0x01, 0x7F, 0x80, 0xF8, 0xFF}) {
        // Working on a copy keeps the damage to one byte at a time.
        std::string damaged = original;
        damaged[i] = static_cast<char>(b);
        const Dumped d = Dump(damaged);
        // An error is not demanded, since the new byte may equal the old one or give another valid
        // stream. The offset may equal the size, which is where an error for missing input points.
        EXPECT_LE(d.outcome.error_offset, damaged.size());
        EXPECT_LE(d.outcome.bytes, damaged.size());
      }
      const Dumped cut = Dump(original.substr(0, i));
      if (i > 0) {
        // A cut that falls between two messages leaves a valid shorter stream, which must then be
        // read to its end: the first 47 bytes of the client's stream are exactly message 1. A cut
        // inside a message must give an error.
        EXPECT_TRUE(cut.outcome.error || cut.outcome.bytes == i) << i;
      }
    }
  }
}

TEST(WireDumpTest, ControlCharactersInTextsAreShownEscaped) {
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  ASSERT_FALSE(encoder.WriteValue(shared::SendMessageArgs{"a\x1b[2Jb", "\"q\"\n\xff"}));
  const Dumped d = Dump(sink.data);
  // Written raw, these bytes would be a terminal sequence that clears the screen of whoever prints
  // the dump.
  EXPECT_NE(d.text.find("Sender (string): \"a\\x1b[2Jb\""), std::string::npos) << d.text;
  // Quotes are escaped so that the end of the text stays clear, and the newline so that a value
  // keeps to one line. The byte ff, which cannot occur in UTF-8, is shown as a hexadecimal escape.
  EXPECT_NE(d.text.find("Content (string): \"\\\"q\\\"\\n\\xff\""), std::string::npos) << d.text;
}

TEST(WireDumpTest, HexNotationReadsBytesAndQuotedTexts) {
  Result<std::string> bytes = ParseHexNotation("1a ff\n80 \"hi\" 00");
  ASSERT_TRUE(bytes);
  // The explicit length 6 is needed because the last byte is zero, and a string built from the
  // literal alone would end before it.
  EXPECT_EQ(bytes.value(), std::string("\x1a\xff\x80hi\x00", 6));
  // Positions count from 1 and give the start of the faulty item: "0g" is reported at the 0 where
  // the pair begins, and the unclosed text at its opening quote, character 4.
  const struct {
    const char* notation;
    const char* error;
  } bad[] = {{"1", "a hexadecimal byte needs two digits at character 1"},
             {"00 \"x", "unclosed text at character 4"},
             {"0g", "a hexadecimal byte needs two digits at character 1"},
             {"zz", "unexpected 'z' at character 1"}};
  for (const auto& c : bad) {
    Result<std::string> r = ParseHexNotation(c.notation);
    ASSERT_FALSE(r) << c.notation;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace velmorin::client
