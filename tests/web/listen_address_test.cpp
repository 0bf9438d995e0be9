// The gateway's --listen values.
#include "web/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin::web {
namespace {

// A bare number is a port with an empty host, just as when a colon precedes it. The brackets round
// an IPv6 host are removed.
TEST(ListenAddressTest, Accepted) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{":8081", "", 8081}, Case{"127.0.0.1:80", "127.0.0.1", 80},
                        Case{"localhost:9000", "localhost", 9000}, Case{"[::1]:8081", "::1", 8081},
                        Case{"[::]:1", "::", 1}, Case{"8090", "", 8090}, Case{"1", "", 1}}) {
    std::string why;
    const auto address = ParseListenAddress(c.text, &why);
    ASSERT_TRUE(address.has_value()) << c.text << ": " << why;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ListenAddressTest, Refused) {
  // Ports 0 and 65536 lie just outside the range. An IPv6 host needs its brackets, since its own
  // colons would hide where the port begins.
  for (const char* text : {"", "0", "65536", "80x", "+80", " 80", "host", "host:", ":0", ":65536",
                           ":80x", "::1:8081", "[::1]", "[]:80", "[::1:80"}) {
    std::string why;
    EXPECT_FALSE(ParseListenAddress(text, &why).has_value()) << text;
    // Each refusal must also give a reason.
    EXPECT_FALSE(why.empty()) << text;
  }
}

}  // namespace
}  // namespace velmorin::web
