// The kind of a decoder failure, beside its text. The texts "EOF" and
// "unexpected EOF" each arise where the stream ends and where a message ends
// too early; the kind tells the two apart, and the text stays what the peer
// is told.
#include <gtest/gtest.h>

#include <string>

#include "codec/error.h"
#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {
namespace {

// A stream with the text and the kind that its first read must fail with; the name labels failed
// checks.
struct KindCase {
  std::string name;
  ByteVector stream;
  std::string text;
  ErrorKind kind;
};

// The cases come in contrasting pairs. FE announces two more bytes: in "FE 01" the stream itself
// stops after one, which is kCutOff, while in "01 FE" a complete one-byte message holds the
// unfinished number, which is kBadData. "FB 02 00 00 00 00" is a complete five-byte number, 2 to
// the power of 33, so it fails as a length and not as a cut-off prefix.
std::vector<KindCase> KindCases() {
  const Wire args_desc = RecordDesc(65, "Args", {{"Sender", kStringId}, {"Content", kStringId}});
  return {
      {"NothingAtAll", {}, "EOF", ErrorKind::kEndOfStream},
      {"EmptyMessage", Hex("00"), "EOF", ErrorKind::kBadData},
      {"NumberMissingAfterFieldDelta",
       Stream().Message(args_desc).Message(Wire().I(65).U(1)).bytes(), "EOF", ErrorKind::kBadData},
      {"StreamEndsInsidePrefix", Hex("FE 01"), "unexpected EOF", ErrorKind::kCutOff},
      {"StreamEndsInsideMessage", Hex("05 82 01"), "unexpected EOF", ErrorKind::kCutOff},
      {"StreamEndsAfterDescription", Stream().Message(args_desc).bytes(), "unexpected EOF",
       ErrorKind::kCutOff},
      {"IdentifierCutOffByItsMessage", Hex("01 FE"), "unexpected EOF", ErrorKind::kBadData},
      {"LengthTooLarge", Hex("FB 02 00 00 00 00"), "invalid message length", ErrorKind::kLimit},
      {"BytesAfterDescription", Stream().Message(Wire(args_desc).U(0)).bytes(),
       "extra data in buffer", ErrorKind::kBadData},
      {"UnknownType", Stream().Message(Wire().I(99).U(0)).bytes(),
       "codec: unknown type id or corrupted data", ErrorKind::kBadData},
  };
}

TEST(ErrorKindTest, EachFailureCarriesItsKind) {
  for (const KindCase& c : KindCases()) {
    MemorySource source(Bytes(c.stream.data(), c.stream.size()));
    // A new registry and decoder for each case keep one failure from affecting the next.
    TypeRegistry registry;
    StreamDecoder decoder(source, registry);
    shared::SendMessageArgs args;
    const Error e = decoder.ReadValue(args);
    EXPECT_EQ(e.text(), c.text) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
  }
}

TEST(ErrorKindTest, ASourceFailureKeepsTheSourcesText) {
  const ByteVector none;
  // The empty stream makes the first Take reach the end, which FailingSource turns into its own
  // failure. From a plain MemorySource the same bytes give "EOF" and kEndOfStream.
  FailingSource source(none, "Connection reset by peer");
  TypeRegistry registry;
  StreamDecoder decoder(source, registry);
  protocol::Request request;
  const Error e = decoder.ReadValue(request);
  EXPECT_EQ(e.text(), "Connection reset by peer");
  EXPECT_EQ(e.kind(), ErrorKind::kSource);
}

TEST(ErrorKindTest, MissingInputIsNeitherAnEndNorBadData) {
  // RevealingSource keeps a reference to the vector, so it needs a named object that outlives it.
  const ByteVector stream = Hex("05 82 01");
  RevealingSource source(stream);
  TypeRegistry registry;
  StreamDecoder decoder(source, registry);
  // The revealed 05 is a complete length prefix whose payload is still hidden. The position
  // checked below must therefore be back before a byte that could already be read.
  ASSERT_TRUE(source.RevealOne());
  protocol::Request request;
  const Error e = decoder.ReadValue(request);
  EXPECT_TRUE(decoder.NeedsInput());
  EXPECT_EQ(e.kind(), ErrorKind::kMoreInput);
  EXPECT_EQ(source.Tell(), 0u);  // the call took no effect
}

TEST(ErrorKindTest, AWalkEndsCleanlyOnlyWhereTheStreamDoes) {
  for (const KindCase& c : KindCases()) {
    MemorySource source(Bytes(c.stream.data(), c.stream.size()));
    TypeRegistry registry;
    StreamDecoder decoder(source, registry);
    ValueVisitor quiet;
    const WalkResult r = decoder.WalkValue(quiet);
    // EmptyMessage fails with the same "EOF" text as NothingAtAll, yet only the latter may count
    // as the end of the stream.
    EXPECT_EQ(r.end_of_stream, c.kind == ErrorKind::kEndOfStream) << c.name;
  }
}

}  // namespace
}  // namespace velmorin::codec::testing
