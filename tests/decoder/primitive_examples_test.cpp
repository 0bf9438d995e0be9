// The decoder side of the primitive encodings: each example read back as a
// top-level value (its identifier, the singleton delta 00, then the bytes),
// and messages whose length prefixes take one, two and three bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "decoder/decoder_test_support.h"

namespace velmorin::codec::testing {
namespace {

// Each call builds a one-message stream with its own source and decoder, so no example depends on
// another. No type description is sent, so id must be one the decoder knows beforehand. The error
// goes to e, replacing what an earlier call left there.
template <class T>
T ReadTopLevel(TypeId id, const ByteVector& value_bytes, Error& e) {
  Wire payload;
  payload.I(id).U(0).Raw(value_bytes);
  Stream s;
  s.Message(payload);
  MemorySource source(s.bytes());
  StreamDecoder decoder(source);
  T out{};
  e = decoder.ReadValue(out);
  return out;
}

// A value up to 7F is its own single byte. Above that, the first byte is the negated count of the
// big-endian bytes that follow: FE is -2, so 01 2C are read as 300.
TEST(PrimitiveExamplesTest, UnsignedNumbers) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"00", 0},
      {"7F", 127},
      {"FF 80", 128},
      {"FF FF", 255},
      {"FE 01 00", 256},
      {"FE 01 2C", 300},
      {"FB 01 00 00 00 00", std::uint64_t{1} << 32},
      {"F8 FF FF FF FF FF FF FF FF", UINT64_MAX},
      {"F8 01 00 00 00 00 00 00 00", std::uint64_t{1} << 56},
      {"FF 05", 5},  // longer than needed: accepted
  };
  for (const auto& [hex, expect] : cases) {
    Error e;
    EXPECT_EQ(ReadTopLevel<std::uint64_t>(kUintId, Hex(hex), e), expect) << hex;
    // A result of 0 is also what an untouched target holds, so only the error tells a failed read
    // from a real zero.
    EXPECT_FALSE(e) << hex << ": " << e.text();
  }
}

// The lowest bit marks a negative number and the remaining bits hold the value, complemented when
// that bit is set: FF 81 is 129, which shifts to 64 and complements to -65.
TEST(PrimitiveExamplesTest, SignedNumbers) {
  // clang-format off
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"00", 0},    {"01", -1},    {"02", 1},     {"03", -2},    {"04", 2},
      {"7E", 63},   {"7F", -64},   {"FF 80", 64}, {"FF 81", -65}, {"FF 82", 65},
      {"FE 02 58", 300},
      {"F8 FF FF FF FF FF FF FF FF", INT64_MIN},
      {"F8 FF FF FF FF FF FF FF FE", INT64_MAX},
  };
  // clang-format on
  for (const auto& [hex, expect] : cases) {
    Error e;
    EXPECT_EQ(ReadTopLevel<std::int64_t>(kIntId, Hex(hex), e), expect) << hex;
    EXPECT_FALSE(e) << hex << ": " << e.text();
  }
}

TEST(PrimitiveExamplesTest, BooleansFloatsAndTexts) {
  Error e;
  EXPECT_TRUE(ReadTopLevel<bool>(kBoolId, Hex("01"), e));
  EXPECT_FALSE(ReadTopLevel<bool>(kBoolId, Hex("00"), e));
  // The number here is 256, whose low byte is 0, so a test of that byte alone would give false.
  EXPECT_TRUE(ReadTopLevel<bool>(kBoolId, Hex("FE 01 00"), e));  // any value but 0 is true
  // A float travels as its 64-bit pattern with the bytes reversed, sent as an unsigned number: 1.0
  // is 3FF0000000000000, which reverses to F03F and so takes FE F0 3F.
  const std::vector<std::pair<const char*, double>> floats = {
      {"FE F0 3F", 1.0}, {"40", 2.0}, {"FE F0 BF", -1.0}, {"FE E0 3F", 0.5}, {"00", 0.0}};
  for (const auto& [hex, expect] : floats) {
    EXPECT_EQ(ReadTopLevel<double>(kFloatId, Hex(hex), e), expect) << hex;
    EXPECT_FALSE(e) << hex;
    EXPECT_EQ(ReadTopLevel<float>(kFloatId, Hex(hex), e), static_cast<float>(expect)) << hex;
  }
  const double negative_zero = ReadTopLevel<double>(kFloatId, Hex("FF 80"), e);
  // Negative zero compares equal to 0.0, so the sign bit needs its own check.
  EXPECT_TRUE(negative_zero == 0.0 && std::signbit(negative_zero));
  EXPECT_EQ(ReadTopLevel<std::string>(kStringId, Hex("02 68 69"), e), "hi");
  EXPECT_EQ(ReadTopLevel<std::string>(kStringId, Hex("00"), e), "");
  EXPECT_EQ(ReadTopLevel<std::vector<std::uint8_t>>(kBytesId, Hex("00"), e),
            std::vector<std::uint8_t>{});
  // The explicit length 3 keeps the text from ending at its leading zero byte.
  EXPECT_EQ(ReadTopLevel<std::string>(kStringId, Hex("03 00 FF 41"), e), std::string("\0\377A", 3));
  EXPECT_FALSE(e);
}

TEST(PrimitiveExamplesTest, LengthPrefixesOfOneTwoAndThreeBytes) {
  struct Case {
    std::size_t payload;
    const char* prefix;
  };
  // The text's own length takes one byte below 128 and three from 256 to 65535: a payload of 127
  // leaves 124 for the text, and 300 leaves 295.
  for (const Case& c : {Case{127, "7F"}, Case{128, "FF 80"}, Case{300, "FE 01 2C"}}) {
    // Identifier 6, delta 0, then a text filling the rest of the payload.
    const std::size_t text = c.payload - 2 - (c.payload - 3 < 128 ? 1 : 3);
    Wire payload;
    payload.I(kStringId).U(0).Text(std::string(text, 't'));
    ASSERT_EQ(payload.size(), c.payload);
    Stream s;
    s.Message(payload);
    ASSERT_EQ(
        ByteVector(s.bytes().begin(), s.bytes().begin() + static_cast<long>(Hex(c.prefix).size())),
        Hex(c.prefix));
    MemorySource source(s.bytes());
    StreamDecoder decoder(source);
    std::string out;
    ASSERT_FALSE(decoder.ReadValue(out));
    EXPECT_EQ(out.size(), text);
    EXPECT_EQ(source.remaining(), 0u);
  }
}

}  // namespace
}  // namespace velmorin::codec::testing
