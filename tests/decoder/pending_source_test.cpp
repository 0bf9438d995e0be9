// The decoder over a source whose bytes arrive one at a time: a call that runs
// out of input takes no effect and is repeated after the next byte; the
// outcomes must equal those of the same stream given all at once.
#include <gtest/gtest.h>

#include "decoder/decoder_cases.h"

namespace velmorin::codec::testing {

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info);

namespace {

class PendingSourceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PendingSourceTest, ByteByByteEqualsAllAtOnce) {
  const DecoderCase& c = AllDecoderCases()[GetParam()];
  std::vector<Target> targets;
  for (const Step& s : c.steps) targets.push_back(s.target);
  TypeRegistry registry;
  if (c.setup) c.setup(registry);
  const std::vector<std::string> whole = RunAllAtOnce(c.stream, targets, registry);
  const std::vector<std::string> bytewise = RunByteByByte(c.stream, targets, registry);
  EXPECT_EQ(bytewise, whole) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PendingSourceTest,
                         ::testing::Range<std::size_t>(0, AllDecoderCases().size()), CaseName);

}  // namespace
}  // namespace velmorin::codec::testing

namespace velmorin::codec::testing {
namespace {

ByteVector ArgsStream() {
  Stream s;
  s.Message(RecordDesc(65, "Args", {{"Sender", kStringId}, {"Content", kStringId}}));
  s.Message(Wire().I(65).U(1).Text("ann").U(1).Text("hi").U(0));
  return s.bytes();
}

// A waiting call keeps nothing of a message that has not arrived whole; a
// description that has arrived whole is kept and the repeated call goes on
// after it.
TEST(PendingSourceTest, AWaitingCallKeepsOnlyWholeDescriptions) {
  const ByteVector bytes = ArgsStream();
  Stream description;
  description.Message(RecordDesc(65, "Args", {{"Sender", kStringId}, {"Content", kStringId}}));
  const std::size_t description_end = description.bytes().size();
  RevealingSource source(bytes);
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  for (std::size_t revealed = 0; revealed < bytes.size(); ++revealed) {
    Error e = decoder.ReadValue(args);
    ASSERT_TRUE(decoder.NeedsInput()) << revealed;
    EXPECT_TRUE(e);  // never mistaken for a value
    EXPECT_EQ(source.Tell(), revealed < description_end ? 0u : description_end) << revealed;
    source.RevealOne();
  }
  ASSERT_FALSE(decoder.ReadValue(args));
  EXPECT_FALSE(decoder.NeedsInput());
  EXPECT_EQ(args, (shared::SendMessageArgs{"ann", "hi"}));
}

TEST(PendingSourceTest, SourceFailuresKeepTheirText) {
  struct Case {
    const char* name;
    ByteVector stream;
    std::string expect;
  };
  Stream description;
  description.Message(RecordDesc(65, "Args", {{"Sender", kStringId}}));
  const std::vector<Case> cases = {
      {"before a message", {}, "connection reset"},
      {"inside a length prefix", Hex("FE 01"), "connection reset"},
      {"inside a message", Hex("05 FF 80"), "connection reset"},
      {"after a description", description.bytes(), "connection reset"},
  };
  for (const Case& c : cases) {
    FailingSource source(c.stream, "connection reset");
    StreamDecoder decoder(source);
    shared::SendMessageArgs args;
    EXPECT_EQ(decoder.ReadValue(args).text(), c.expect) << c.name;
    EXPECT_FALSE(decoder.NeedsInput()) << c.name;
  }
}

TEST(PendingSourceTest, RepeatedCallRefillsTheSameTarget) {
  // The list field is filled from the first message; an interface value
  // after it goes on in the next message, which has not arrived: the call
  // waits, and its repetition must not keep the elements of the first try.
  Stream s;
  s.Message(RecordDesc(65, "P", {{"L16", 66}, {"Any", kInterfaceId}}));
  s.Message(ListDesc(66, "", kUintId));
  Wire first;
  first.I(65).U(1).U(3).U(1).U(2).U(3).U(1).Text("T").Raw(RecordDesc(67, "T", {}).bytes());
  s.Message(first);
  s.Message(Wire().I(67).U(1).U(0).U(0));
  const ByteVector bytes = s.bytes();
  RevealingSource source(bytes);
  StreamDecoder decoder(source);
  Probe probe;
  int waits = 0;
  Error e;
  for (;;) {
    e = decoder.ReadValue(probe);
    if (!decoder.NeedsInput()) break;
    ++waits;
    source.RevealOne();
  }
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(waits, static_cast<int>(bytes.size()));
  EXPECT_EQ(probe.L16, (std::vector<std::uint16_t>{1, 2, 3}));
}

}  // namespace
}  // namespace velmorin::codec::testing
