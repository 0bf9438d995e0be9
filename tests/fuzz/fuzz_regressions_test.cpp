// Every kept fuzz finding (fuzz/regressions/<target>/<file>) replayed through
// the checks of the target that found it, in the ordinary build, so that a
// fault once found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"

namespace velmorin::fuzz {
namespace {

using Check = std::string (*)(const std::uint8_t*, std::size_t);

TEST(FuzzRegressionsTest, EveryKeptFindingPassesItsTargetsChecks) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(VELMORIN_SOURCE_DIR) / "fuzz" / "regressions";
  const std::pair<const char*, Check> targets[] = {
      {"decoder_fuzz", &CheckDecoderCalls},
      {"decoder_pending_fuzz", &CheckPendingEquivalence},
      {"dump_agreement_fuzz", &CheckDumpAgreement},
  };
  std::size_t replayed = 0;
  for (const auto& [target, check] : targets) {
    if (!fs::is_directory(root / target)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / target)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
      EXPECT_EQ(check(input.data(), input.size()), "") << target << "/" << entry.path().filename();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace velmorin::fuzz
