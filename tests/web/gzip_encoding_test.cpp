// gzip for the gateway's answers: which Accept-Encoding values allow it, and
// that what is encoded decodes to the same bytes.
#include "web/gzip_encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace velmorin::web {
namespace {

// Inflates in 16 KiB pieces until inflate stops returning Z_OK. Input that is cut short or damaged
// ends the loop too, with an error code, so the check for Z_STREAM_END after the loop is what
// proves the stream complete.
std::string Gunzip(const std::string& encoded) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it accept a gzip wrapper only, so a zlib or raw
  // deflate stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buffer[1 << 14];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  zs.avail_in = static_cast<uInt>(encoded.size());
  int result = Z_OK;
  while (result == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    result = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "nothing after the gzip member";
  inflateEnd(&zs);
  return out;
}

TEST(GzipEncodingTest, AcceptEncodingValues) {
  // A q of zero refuses, an unreadable q counts as refusal, and an explicit gzip entry outweighs
  // "*" whichever comes first.
  for (const auto& [value, allowed] : std::initializer_list<std::pair<const char*, bool>>{
           {"", false},
           {"identity", false},
           {"gzip", true},
           {"GZip", true},
           {"x-gzip", true},
           {"deflate, gzip", true},
           {"gzip, deflate, br", true},
           {" br ; q=1 , gzip;q=0.5", true},
           {"gzip;q=0", false},
           {"gzip; q=0.000", false},
           {"gzip;q=0.001", true},
           {"gzip;q=bad", false},
           {"*", true},
           {"*;q=0", false},
           {"*, gzip;q=0", false},
           {"gzip;q=0, *", false},
           {"br, deflate", false},
           {"gzipped", false},
       }) {
    EXPECT_EQ(AcceptsGzip(value), allowed) << '"' << value << '"';
  }
}

TEST(GzipEncodingTest, EncodedTextsDecodeToThemselves) {
  std::string mixed;
  // 251 is prime and does not divide 7919, so the text runs through all 251 values, zero and bytes
  // above 127 included, before it repeats.
  for (int i = 0; i < 100'000; ++i) mixed += static_cast<char>((i * 7919) % 251);
  for (const std::string& text :
       {std::string(), std::string("[]"), std::string(R"([{"Sender":"a","Content":"b"}])"),
        std::string(3u << 20, 'x'), mixed}) {
    for (GzipEffort effort : {GzipEffort::kFast, GzipEffort::kBest}) {
      // Starts non-empty so that an encoder that appended to its output would fail the check of
      // the first two bytes.
      std::string encoded = "left over";
      ASSERT_FALSE(GzipEncode(text, effort, encoded)) << text.size();
      ASSERT_GE(encoded.size(), 18u) << "a gzip header and trailer";
      EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(encoded[1]), 0x8b);
      EXPECT_EQ(Gunzip(encoded), text) << text.size();
    }
  }
  std::string encoded;
  ASSERT_FALSE(GzipEncode(std::string(3u << 20, 'x'), GzipEffort::kFast, encoded));
  // 3 MiB in under 64 KiB is a ratio of more than 48 to 1, asked of the fast effort.
  EXPECT_LT(encoded.size(), 64u << 10);
}

}  // namespace
}  // namespace velmorin::web
