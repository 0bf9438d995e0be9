// Where the client connects, as the user types it, and the hint for a bare
// IPv6 address that ends in what looks like a port.
#include "client/server_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin::client {
namespace {

TEST(ServerAddressTest, ParsesEveryFormOrSaysWhatIsWrong) {
  const struct {
    std::string text;
    std::string host;  // empty: refused
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"localhost:8080", "localhost", 8080, ""},
      {"127.0.0.1:9000", "127.0.0.1", 9000, ""},
      {"chat.example.org", "chat.example.org", 8080, ""},
      {"[::1]:8081", "::1", 8081, ""},
      {"[::1]", "::1", 8080, ""},
      {"::1", "::1", 8080, ""},
      {"::1:8080", "::1:8080", 8080, ""},  // a valid address itself
      {"host:0", "", 0,
       "invalid server address \"host:0\": the port must be a number from 1 to 65535"},
      {"host:x", "", 0,
       "invalid server address \"host:x\": the port must be a number from 1 to 65535"},
      {":8080", "", 0, "invalid server address \":8080\": missing host"},
      {"[::1", "", 0, "invalid server address \"[::1\": missing ']'"},
      {"[::1]8080", "", 0, "invalid server address \"[::1]8080\": expected ':' after ']'"},
  };
  for (const auto& c : cases) {
    Result<ServerAddress> address = ParseServerAddress(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(address) << c.text;
      EXPECT_EQ(address.error().text(), c.error);
    } else {
      ASSERT_TRUE(address) << c.text << ": " << address.error().text();
      EXPECT_EQ(address->host, c.host) << c.text;
      EXPECT_EQ(address->port, c.port) << c.text;
    }
  }
}

TEST(ServerAddressTest, HintsAtBracketsOnlyForABareIpv6AddressEndingInAPort) {
  const struct {
    std::string text;
    std::string hint;
  } cases[] = {
      {"::1:8080", "[::1]:8080"},
      {"fe80::1:2:443", "[fe80::1:2]:443"},
      {"2001:db8::7:9000", "[2001:db8::7]:9000"},
      {"::1", ""},             // "::" alone is no address to put a port to
      {"fe80::1", ""},         // "fe80:" is no address
      {"[::1]:8080", ""},      // already bracketed
      {"localhost:8080", ""},  // one colon: a host and a port
      {"::1:99999", ""},       // no port
      {"::1:http", ""},        // no number
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BracketedPortHint(c.text), c.hint) << c.text;
  }
}

}  // namespace
}  // namespace velmorin::client
