// The primitive encodings, value by value.
#include "codec/wire_primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tests/encoder/wire_bytes.h"

namespace velmorin::codec {
namespace {

using testing::ByteVector;
using testing::Hex;
using testing::WireBytes;

// Runs each Put function on known values and compares the bytes it appends with a written dump.
// Encoded gives every call a fresh, empty vector and returns its contents as hex, so the cases
// don't affect one another and a failure shows both byte strings. The integer and float tests also
// convert back, which catches an encoder and decoder that disagree. The last test writes twice
// into one filled vector, because Encoded can't show what happens to bytes already there.
template <class Put>
std::string Encoded(Put put) {
  ByteVector out;
  put(out);
  return Hex(out);
}

TEST(WireIntegersTest, Unsigned) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  // Values up to 127 are their own single byte. Larger ones start with 256 minus the number of
  // bytes that follow, high byte first: 300 is 01 2C, two bytes, so the first is FE. The cases sit
  // on both sides of the changes in length.
  for (const Case& c : {Case{0, "00"}, Case{127, "7F"}, Case{128, "FF 80"}, Case{255, "FF FF"},
                        Case{256, "FE 01 00"}, Case{300, "FE 01 2C"},
                        Case{std::uint64_t{1} << 32, "FB 01 00 00 00 00"},
                        Case{std::uint64_t{1} << 56, "F8 01 00 00 00 00 00 00 00"},
                        Case{~std::uint64_t{0}, "F8 FF FF FF FF FF FF FF FF"}}) {
    EXPECT_EQ(Encoded([&](ByteVector& o) { PutUnsigned(o, c.value); }), Hex(WireBytes(c.bytes)))
        << c.value;
    const ByteVector wire = WireBytes(c.bytes);
    EXPECT_EQ(UnsignedSize(c.value), wire.size()) << c.value;
    // Read back: the first byte tells the whole size.
    EXPECT_EQ(UnsignedSizeFromFirst(wire[0]), wire.size()) << c.value;
    const UnsignedRead read = ReadUnsignedAt(wire.data(), wire.size());
    EXPECT_EQ(read.status, UnsignedRead::Status::kOk) << c.value;
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.size, wire.size()) << c.value;
  }
}

TEST(WireIntegersTest, ReadingAnUnsignedNumberSaysWhatIsWrong) {
  using Status = UnsignedRead::Status;
  struct Case {
    std::string_view bytes;
    Status status;
    std::uint64_t value;
    std::size_t size;  // taken, or needed when cut off
  };
  // The size is 0 for empty input, 1 when the first byte is refused, and the full length when cut
  // off: FE announces two more bytes, so "FE 01" needs 3. Bytes behind a complete number are left
  // alone, as in "7F 01".
  for (const Case& c :
       {Case{"", Status::kEmpty, 0, 0}, Case{"80", Status::kOutOfRange, 0, 1},
        Case{"F7 01 02", Status::kOutOfRange, 0, 1}, Case{"FE 01", Status::kCutOff, 0, 3},
        Case{"F8 FF FF", Status::kCutOff, 0, 9},
        Case{"FE 00 05", Status::kOk, 5, 3},  // a longer form than needed
        Case{"7F 01", Status::kOk, 127, 1}}) {
    const ByteVector wire = WireBytes(c.bytes);
    const UnsignedRead read = ReadUnsignedAt(wire.data(), wire.size());
    EXPECT_EQ(read.status, c.status) << c.bytes;
    EXPECT_EQ(read.value, c.value) << c.bytes;
    EXPECT_EQ(read.size, c.size) << c.bytes;
  }
  // Both ends of the refused range, between the one-byte values and F8, which announces eight
  // bytes.
  EXPECT_EQ(UnsignedSizeFromFirst(0x80), 0u);
  EXPECT_EQ(UnsignedSizeFromFirst(0xF7), 0u);
}

TEST(WireIntegersTest, Signed) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t value;
    std::string_view bytes;
  };
  // The lowest bit carries the sign and the rest the magnitude, complemented for negatives: -65
  // becomes 64 * 2 + 1 = 129, hence FF 81. Complementing lets the minimum fit without overflow.
  for (const Case& c :
       {Case{0, "00"}, Case{-1, "01"}, Case{1, "02"}, Case{-2, "03"}, Case{2, "04"}, Case{63, "7E"},
        Case{-64, "7F"}, Case{64, "FF 80"}, Case{-65, "FF 81"}, Case{65, "FF 82"},
        Case{300, "FE 02 58"}, Case{kMin, "F8 FF FF FF FF FF FF FF FF"},
        Case{kMax, "F8 FF FF FF FF FF FF FF FE"}}) {
    EXPECT_EQ(Encoded([&](ByteVector& o) { PutSigned(o, c.value); }), Hex(WireBytes(c.bytes)))
        << c.value;
    EXPECT_EQ(UnsignedToSigned(SignedToUnsigned(c.value)), c.value);
  }
}

TEST(WireIntegersTest, BooleansFloatsAndComplexNumbers) {
  EXPECT_EQ(Encoded([](ByteVector& o) { PutBool(o, true); }), "01");
  EXPECT_EQ(Encoded([](ByteVector& o) { PutBool(o, false); }), "00");
  struct Case {
    double value;
    std::string_view bytes;
  };
  // The 64 bits go out byte-reversed as an unsigned number, so trailing zero bytes vanish: 1.0 is
  // 3FF0000000000000, reversed F03F, hence FE F0 3F.
  for (const Case& c : {Case{1.0, "FE F0 3F"}, Case{2.0, "40"}, Case{-1.0, "FE F0 BF"},
                        Case{0.5, "FE E0 3F"}, Case{0.0, "00"}, Case{-0.0, "FF 80"}}) {
    EXPECT_EQ(Encoded([&](ByteVector& o) { PutFloat(o, c.value); }), Hex(WireBytes(c.bytes)))
        << c.value;
    // Compared as bits because 0.0 == -0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(UnsignedToFloat(FloatToUnsigned(c.value))),
              std::bit_cast<std::uint64_t>(c.value));
  }
  // A single-precision value widens exactly.
  EXPECT_EQ(Encoded([](ByteVector& o) { PutFloat(o, 0.5f); }), "FE E0 3F");
  EXPECT_EQ(Encoded([](ByteVector& o) { PutComplex(o, 1.0, -1.0); }), "FE F0 3F FE F0 BF");
}

TEST(WireIntegersTest, TextAndByteStrings) {
  EXPECT_EQ(Encoded([](ByteVector& o) { PutText(o, "hi"); }), "02 68 69");
  EXPECT_EQ(Encoded([](ByteVector& o) { PutText(o, ""); }), "00");
  EXPECT_EQ(Encoded([](ByteVector& o) { PutBytes(o, {}); }), "00");
  // A zero byte and bytes that are not UTF-8 go out unchanged.
  EXPECT_EQ(Encoded([](ByteVector& o) { PutText(o, std::string_view("a\0\xFF", 3)); }),
            "03 61 00 FF");
  // 200 exceeds 127, so the length itself takes two bytes, FF C8, making 202 in all.
  const ByteVector bytes(200, 0xAB);
  ByteVector out;
  PutBytes(out, bytes);
  ASSERT_EQ(out.size(), 202u);
  EXPECT_EQ(Hex({out[0], out[1], out[2]}), "FF C8 AB");
}

TEST(WireIntegersTest, AppendsBehindExistingBytes) {
  ByteVector out = {0xEE};
  PutUnsigned(out, 300);
  PutSigned(out, -65);
  EXPECT_EQ(Hex(out), "EE FE 01 2C FF 81");
}

}  // namespace
}  // namespace velmorin::codec
