// How many connection loops the server runs: the CPUs it may use, the
// descriptors it may still open, and the cgroup quota lines it reads.
#include "server/loop_sizing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace velmorin::server {
namespace {

TEST(LoopSizingTest, AQuotaLineGivesItsCpusRoundedUp) {
  const struct {
    const char* line;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},  // no quota
      {"100000 100000", 1u},
      {"150000 100000", 2u},  // one and a half CPUs: two loops can be kept busy
      {"50000 100000", 1u},   // less than one CPU is still one loop
      {"200000 100000", 2u},
      {"1600000 100000", 16u},
      {"1 1000000", 1u},
      {"100000 0", std::nullopt},  // no period
      {"100000", std::nullopt},    // no period
      {"", std::nullopt},
      {"lots 100000", std::nullopt},
      {"100000 100000 extra", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.line), c.cpus) << '"' << c.line << '"';
  }
}

// A cgroup tree of its own: the quota of the group and of every group above
// it counts, the smallest wins, and groups without a quota (or without the
// file) set none.
TEST(LoopSizingTest, TheSmallestQuotaOnTheWayUpToTheRootCounts) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velmorin-cgroup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "a" / "b" / "c");
  const auto write = [](const std::filesystem::path& file, const char* text) {
    std::ofstream(file) << text << "\n";
  };
  write(root / "cpu.max", "max 100000");
  write(root / "a" / "cpu.max", "250000 100000");
  write(root / "a" / "b" / "cpu.max", "max 100000");
  // a/b/c has no cpu.max at all.
  EXPECT_EQ(QuotaCpus(root, "/a/b/c"), 3u);
  EXPECT_EQ(QuotaCpus(root, "/a"), 3u);
  EXPECT_EQ(QuotaCpus(root, "/"), std::nullopt);
  write(root / "a" / "b" / "cpu.max", "50000 100000");
  EXPECT_EQ(QuotaCpus(root, "/a/b/c"), 1u);
  EXPECT_EQ(QuotaCpus(root, "/elsewhere"), std::nullopt);  // a group that is not there
  EXPECT_EQ(QuotaCpus(root, "relative"), std::nullopt);
  std::filesystem::remove_all(root);
}

TEST(LoopSizingTest, LoopsTakeAtMostHalfOfTheFreeDescriptorsAndThereIsAlwaysOne) {
  const struct {
    std::size_t free;
    unsigned loops;
  } cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {9, 2}, {60, 15}, {1000, 250}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoopsForDescriptors(c.free), c.loops) << c.free << " free";
    if (c.free >= 2 * kDescriptorsPerLoop) {
      EXPECT_LE(LoopsForDescriptors(c.free) * kDescriptorsPerLoop * 2, c.free);
    }
  }
}

TEST(LoopSizingTest, UsableCpusFollowTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&mask));
  const unsigned usable = UsableCpus();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, allowed);

  // A thread pinned to one of them may use exactly one.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  unsigned pinned_usable = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    pinned_usable = UsableCpus();
    EXPECT_EQ(ConnectionLoopCount(), 1u);
  });
  pinned.join();
  EXPECT_EQ(pinned_usable, 1u);
}

TEST(LoopSizingTest, FreeDescriptorsCountWhatTheLimitStillAllows) {
  const std::optional<std::size_t> before = FreeDescriptors();
  ASSERT_TRUE(before);
  const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(FreeDescriptors(), *before - 1);
  ::close(held);
  EXPECT_EQ(FreeDescriptors(), before);
  EXPECT_LE(ConnectionLoopCount(), UsableCpus());
  EXPECT_GE(ConnectionLoopCount(), 1u);
}

}  // namespace
}  // namespace velmorin::server
