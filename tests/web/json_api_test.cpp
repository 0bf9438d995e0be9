// The gateway's JSON: messages out with the wire's field names and always
// valid UTF-8; request bodies, media types and indexes in.
#include "web/json_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmorin::web {
namespace {

// Whole strings are compared, so the order of the fields and the lack of spaces between them are
// fixed too.
TEST(JsonApiTest, MessagesKeepTheWireFieldOrderAndEscape) {
  EXPECT_EQ(MessageJson({"ann", "hi"}), R"({"Sender":"ann","Content":"hi"})");
  EXPECT_EQ(MessageJson({"", ""}), R"({"Sender":"","Content":""})");
  // The quote, newline, tab and backslash each become a two-character escape, while < and > pass
  // unchanged.
  EXPECT_EQ(MessageJson({"a\"b", "<x>\n\t\\"}), R"({"Sender":"a\"b","Content":"<x>\n\t\\"})");
  EXPECT_EQ(MessageJson({"Zoë", "☕"}), "{\"Sender\":\"Zoë\",\"Content\":\"☕\"}");
}

// Each broken sequence turns into one U+FFFD, the bytes EF BF BD. 0xFF can begin no character, and
// 0xC3 announces a second byte that the end of the string withholds.
TEST(JsonApiTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Other clients may store any bytes; the page always gets valid JSON.
  EXPECT_EQ(MessageJson({"a\xff", "b\xc3"}),
            "{\"Sender\":\"a\xEF\xBF\xBD\",\"Content\":\"b\xEF\xBF\xBD\"}");
}

TEST(JsonApiTest, ResultsAndErrors) {
  EXPECT_EQ(SendResultJson(7), R"({"Success":true,"Length":7})");
  EXPECT_EQ(ErrorJson("bad \"x\""), R"({"error":"bad \"x\""})");
}

struct BodyCase {
  std::string body;
  // Empty when the body must be refused.
  std::optional<shared::SendMessageArgs> args;
};

class MessageBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(MessageBodyTest, ReadsOnlyTwoStrings) {
  const Outcome<shared::SendMessageArgs> parsed = ParseMessageBody(GetParam().body);
  if (GetParam().args) {
    // ASSERT leaves the test on failure, so value() is not read from a failed outcome.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value(), *GetParam().args);
  } else {
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().text().empty());
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBodyTest,
    testing::Values(
        BodyCase{R"({"Sender":"ann","Content":"hi"})", shared::SendMessageArgs{"ann", "hi"}},
        BodyCase{R"({"Content":"hi","Sender":"ann","Extra":[1]})", shared::SendMessageArgs{"ann", "hi"}},
        BodyCase{R"({"Sender":"","Content":""})", shared::SendMessageArgs{"", ""}},
        BodyCase{R"({"Sender":"\u00e9","Content":"\ud834\udd1e"})",
                 shared::SendMessageArgs{"é", "\xF0\x9D\x84\x9E"}},
        BodyCase{"", std::nullopt},
        BodyCase{"{", std::nullopt},
        BodyCase{R"({"Sender":"a","Content":"b"} trailing)", std::nullopt},
        BodyCase{R"(["a","b"])", std::nullopt},
        BodyCase{R"("text")", std::nullopt},
        BodyCase{R"({"Sender":"a"})", std::nullopt},
        BodyCase{R"({"Content":"a"})", std::nullopt},
        BodyCase{R"({"Sender":1,"Content":"a"})", std::nullopt},
        BodyCase{R"({"Sender":"a","Content":null})", std::nullopt},
        BodyCase{R"({"Sender":"a","Content":["b"]})", std::nullopt},
        BodyCase{"{\"Sender\":\"a\",\"Content\":\"\xff\"}", std::nullopt},
        BodyCase{"{\"Sender\":\"a\",\"Content\":\"\xc3\"}", std::nullopt},
        BodyCase{R"({"Sender":"a","Content":"\ud834"})", std::nullopt}));
// clang-format on

TEST(JsonApiTest, JsonMediaTypes) {
  // Letter case, spaces around the type and parameters after the semicolon make no difference.
  for (const char* yes : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                          " application/json ;charset=UTF-8"}) {
    EXPECT_TRUE(IsJsonContentType(yes)) << yes;
  }
  // The type must match in whole: a mere prefix test would let application/jsonx and
  // application/json-patch+json through.
  for (const char* no : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded",
                         "multipart/form-data", "text/json", "application/json-patch+json"}) {
    EXPECT_FALSE(IsJsonContentType(no)) << no;
  }
}

TEST(JsonApiTest, Indexes) {
  EXPECT_EQ(ParseIndex("0"), std::optional<std::size_t>(0));
  EXPECT_EQ(ParseIndex("41"), std::optional<std::size_t>(41));
  // Leading zeros do not switch to octal: 0012 is twelve, not ten.
  EXPECT_EQ(ParseIndex("0012"), std::optional<std::size_t>(12));
  // Signs, spaces and fractions are refused rather than skipped or cut off. The twenty nines
  // exceed the largest 64-bit value, about 1.8e19, and must not wrap round to some valid index.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1.5", "x", "99999999999999999999"}) {
    EXPECT_EQ(ParseIndex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmorin::web
