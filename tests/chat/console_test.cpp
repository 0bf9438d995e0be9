// Console lines: one write per line, whole lines under concurrency and
// non-blocking descriptors, the standard-error time prefix, and survival of a
// closed standard output.
#include "callserver/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fd_capture.h"

namespace velmorin::callserver {
namespace {

using test_support::PacketCapture;
using test_support::Redirect;

TEST(ConsoleTest, EachLineIsOneWriteOfExactlyItsBytes) {
  const std::vector<std::string> lines = {"\n", "plain\n", std::string("a\0b\n", 4), "%s %d %n\n",
                                          std::string(50000, 'y') + "\n"};
  std::vector<std::string> out_writes, err_writes;
  {
    PacketCapture out(STDOUT_FILENO);
    PacketCapture err(STDERR_FILENO);
    for (const std::string& line : lines) {
      WriteStdoutLine(line);
      WriteStderrLine(line);
    }
    err_writes = err.Writes();
    out_writes = out.Writes();
  }
  EXPECT_EQ(out_writes, lines);
  EXPECT_EQ(err_writes, lines);
}

TEST(ConsoleTest, TimestampedStandardErrorLineIsOneWrite) {
  std::vector<std::string> writes;
  {
    PacketCapture err(STDERR_FILENO);
    WriteTimestampedStderrLine("something failed: %v");
    writes = err.Writes();
  }
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 20u + 20u + 1u);
  EXPECT_EQ(writes[0].substr(20), "something failed: %v\n");
}

class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(ConsoleTest, LocalTimePrefixIsZeroPaddedLocalTime) {
  {
    TimeZone utc("UTC0");
    EXPECT_EQ(LocalTimePrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(LocalTimePrefix(1233633906), "2009/02/03 04:05:06 ");
    EXPECT_EQ(LocalTimePrefix(1735689599), "2024/12/31 23:59:59 ");
  }
  {
    TimeZone east("XYZ-05:30");  // five and a half hours east of UTC
    EXPECT_EQ(LocalTimePrefix(1735689599), "2025/01/01 05:29:59 ");
  }
  EXPECT_EQ(LocalTimePrefix().size(), 20u);
}

// Lines longer than a pipe takes at once, from several threads, to a pipe
// that is non-blocking and drained slowly: every line arrives whole and
// uninterrupted (partial writes and a full pipe are resumed, and lines of
// different threads never interleave).
TEST(ConsoleTest, LongLinesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 20;
  constexpr std::size_t kLength = 100000;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);

  std::string received;
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(ends[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    Redirect out(STDOUT_FILENO, ends[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        std::string line(kLength, static_cast<char>('a' + t));
        line.back() = '\n';
        for (int i = 0; i < kLines; ++i) WriteStdoutLine(line);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(ends[1]);
  drain.join();
  ::close(ends[0]);

  ASSERT_EQ(received.size(), kThreads * kLines * kLength);
  std::vector<int> per_thread(kThreads, 0);
  for (std::size_t at = 0; at < received.size(); at += kLength) {
    const char c = received[at];
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    ASSERT_EQ(received.find_first_not_of(c, at), at + kLength - 1) << "line at " << at;
    ASSERT_EQ(received[at + kLength - 1], '\n');
    ++per_thread[c - 'a'];
  }
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLines));
}

// In a fresh process with SIGPIPE at its default action (which ends the
// process), writing lines to a standard output whose reader is gone, and to a
// closed standard error, leaves the process running.
TEST(ConsoleDeathTest, ClosedStandardOutputDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(2);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        for (int i = 0; i < 3; ++i) WriteStdoutLine("nobody reads this\n");
        ::close(STDERR_FILENO);
        WriteTimestampedStderrLine("nor this");
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        std::_Exit(now.sa_handler == SIG_IGN ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleTest, IgnoreBrokenPipeSignalIgnoresIt) {
  IgnoreBrokenPipeSignal();
  IgnoreBrokenPipeSignal();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace velmorin::callserver
