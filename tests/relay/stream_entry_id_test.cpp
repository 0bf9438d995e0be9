// The stream's identifiers and Redis's addresses, as written and as read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/redis_address.h"
#include "relay/stream_entry_id.h"

namespace velmorin::relay {
namespace {

// Message 0 gets seq 1 because seq 0 is the epoch's opening entry, E-0; index() takes the one off
// again, so 7-100000 gives 99999.
TEST(StreamEntryIdTest, OfAMessageIsItsIndexPlusOne) {
  EXPECT_EQ(StreamEntryId::OfMessage(1, 0).ToString(), "1-1");
  EXPECT_EQ(StreamEntryId::OfMessage(7, 99'999).ToString(), "7-100000");
  EXPECT_EQ(StreamEntryId::OfMessage(7, 99'999).index(), 99'999u);
}

TEST(StreamEntryIdTest, OrdersByEpochThenSeq) {
  // The epoch decides even against a larger seq, so the first message of epoch 2 still comes after
  // 1-900 and is not refused as already taken.
  EXPECT_LT((StreamEntryId{1, 900}), (StreamEntryId{2, 1}));
  EXPECT_LT((StreamEntryId{2, 1}), (StreamEntryId{2, 2}));
}

struct ParseCase {
  const char* text;
  // nullopt: the text must be refused.
  std::optional<StreamEntryId> expected;
};

TEST(StreamEntryIdTest, Parses) {
  // Both halves must be plain decimal digits that fit 64 bits; a sign, a space, a missing half or
  // a third one refuses the whole text.
  const ParseCase cases[] = {
      {"1-1", StreamEntryId{1, 1}},
      {"0-0", StreamEntryId{0, 0}},
      {"18446744073709551615-18446744073709551615",
       StreamEntryId{18446744073709551615u, 18446744073709551615u}},
      {"18446744073709551616-1", std::nullopt},  // beyond 64 bits
      {"1", std::nullopt},
      {"-1", std::nullopt},
      {"1-", std::nullopt},
      {"1-2-3", std::nullopt},
      {"+1-2", std::nullopt},
      {"1- 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ParseStreamEntryId(c.text), c.expected) << c.text;
  }
}

struct AddressCase {
  const char* text;
  const char* host;  // null: refused
  // Not compared when the address is refused.
  std::uint16_t port;
};

TEST(RedisAddressTest, ParsesWithRedisPortByDefault) {
  // A bare "::1" is all host and gets port 6379; a port after an IPv6 host needs the brackets,
  // which are not kept in the host.
  const AddressCase cases[] = {
      {"localhost", "localhost", 6379},
      {"localhost:7000", "localhost", 7000},
      {"10.0.0.5", "10.0.0.5", 6379},
      {"[::1]:6380", "::1", 6380},
      {"[::1]", "::1", 6379},
      {"::1", "::1", 6379},
      {":6379", nullptr, 0},
      {"localhost:0", nullptr, 0},
      {"localhost:redis", nullptr, 0},
  };
  for (const AddressCase& c : cases) {
    auto address = ParseRedisAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(address.ok()) << c.text;
      continue;
    }
    // ASSERT, since the lines below read the parsed value; a failure here ends the test and leaves
    // the later cases unchecked.
    ASSERT_TRUE(address.ok()) << c.text << ": " << address.error().text();
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace velmorin::relay
