// The gateway's --source redis://HOST[:PORT][/KEY], as read and as shown.
#include "web/redis_source_address.h"

#include <gtest/gtest.h>

namespace velmorin::web {
namespace {

struct SourceCase {
  const char* text;
  const char* shown;  // null: refused, with `why` in the error
  const char* why;
};

TEST(RedisSourceAddressTest, ParsesAndShows) {
  const SourceCase cases[] = {
      {"redis://replica", "redis://replica:6379/velmorin:history", nullptr},
      {"redis://replica:7000", "redis://replica:7000/velmorin:history", nullptr},
      {"redis://10.0.0.7:6380/chat:lobby", "redis://10.0.0.7:6380/chat:lobby", nullptr},
      {"redis://[::1]/k", "redis://[::1]:6379/k", nullptr},
      {"redis://[::1]:6390", "redis://[::1]:6390/velmorin:history", nullptr},
      {"redis://h/a/b", "redis://h:6379/a/b", nullptr},
      {"replica:6379", nullptr, "it must begin with redis://"},
      {"http://replica", nullptr, "it must begin with redis://"},
      {"redis://", nullptr, "missing host"},
      {"redis://replica:0", nullptr, "the port must be a number from 1 to 65535"},
      {"redis://replica/", nullptr, "the stream's key after '/' is empty"},
  };
  for (const SourceCase& c : cases) {
    auto source = ParseRedisSource(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(source.ok()) << c.text;
      // Reached by refused rows only; accepted rows have a null `why`, which find could not take.
      EXPECT_NE(source.error().text().find(c.why), std::string::npos)
          << c.text << ": " << source.error().text();
      // rfind with position 0 can match only at the start, so this checks that the error begins by
      // quoting the refused text.
      EXPECT_EQ(source.error().text().rfind(std::string("invalid history source \"") + c.text, 0),
                0u)
          << source.error().text();
      continue;
    }
    ASSERT_TRUE(source.ok()) << c.text << ": " << source.error().text();
    EXPECT_EQ(source->ToString(), c.shown);
  }
}

}  // namespace
}  // namespace velmorin::web
