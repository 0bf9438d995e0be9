// Runs the table of peer streams with each stream given all at once.
#include <gtest/gtest.h>

#include <cctype>

#include "decoder/decoder_cases.h"

namespace velmorin::codec::testing {

// The index keeps names unique when two cases differ only in replaced characters: "empty stream",
// the seventh case, becomes empty_stream_6.
std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  for (char c : AllDecoderCases()[info.param].name) {
    // isalnum is undefined for a negative char, hence the cast.
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name + "_" + std::to_string(info.param);
}

namespace {

std::vector<Target> Targets(const DecoderCase& c) {
  std::vector<Target> targets;
  for (const Step& s : c.steps) targets.push_back(s.target);
  return targets;
}

class DecoderCaseTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DecoderCaseTest, GivesTheExpectedOutcomes) {
  const DecoderCase& c = AllDecoderCases()[GetParam()];
  TypeRegistry registry;
  // Must run before the decoding, so that the types it resolves are numbered in the registry
  // first.
  if (c.setup) c.setup(registry);
  const std::vector<std::string> got = RunAllAtOnce(c.stream, Targets(c), registry);
  // Fatal on a mismatch, because the loop uses got's index on c.steps.
  ASSERT_EQ(got.size(), c.steps.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], c.steps[i].expect) << c.name << ", step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecoderCaseTest,
                         ::testing::Range<std::size_t>(0, AllDecoderCases().size()), CaseName);

}  // namespace
}  // namespace velmorin::codec::testing
