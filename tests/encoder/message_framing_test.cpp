// Framing of payloads into messages: the prefix in place, one write per
// message, the size limit and the buffer's state after every outcome.
#include "codec/message_framing.h"

#include <gtest/gtest.h>

#include "tests/encoder/wire_bytes.h"

namespace velmorin::codec {
namespace {

using testing::ByteVector;
using testing::Hex;
using testing::RecordingSink;

TEST(MessageFramingTest, PrefixIsRightAlignedAgainstThePayload) {
  struct Case {
    std::size_t payload;
    std::string_view prefix;
  };
  for (const Case& c : {Case{0, "00"}, Case{1, "01"}, Case{127, "7F"}, Case{128, "FF 80"},
                        Case{300, "FE 01 2C"}, Case{70000, "FD 01 11 70"}}) {
    RecordingSink sink;
    PayloadBuffer buffer;
    ByteVector payload(c.payload);
    for (std::size_t i = 0; i < c.payload; ++i) payload[i] = static_cast<std::uint8_t>(i);
    buffer.Append(payload);
    const std::uint8_t* storage = buffer.storage();
    ASSERT_FALSE(EmitMessage(sink, buffer));
    ASSERT_EQ(sink.messages.size(), 1u);  // prefix and payload in one write
    const ByteVector& m = sink.messages[0];
    const ByteVector prefix = testing::WireBytes(c.prefix);
    ASSERT_EQ(m.size(), prefix.size() + c.payload);
    EXPECT_EQ(Hex(ByteVector(m.begin(), m.begin() + prefix.size())), Hex(prefix));
    for (std::size_t i = 0; i < c.payload; ++i) {
      ASSERT_EQ(m[prefix.size() + i], static_cast<std::uint8_t>(i));
    }
    // Emptied, reserved bytes restored, storage kept (the payload never moved).
    EXPECT_EQ(buffer.payload_size(), 0u);
    EXPECT_EQ(buffer.storage(), storage);
  }
}

TEST(MessageFramingTest, SinkErrorIsPassedOnAndTheBufferEmptied) {
  RecordingSink sink;
  sink.fail_all = true;
  PayloadBuffer buffer;
  buffer.Append(ByteVector{0x02});
  Error error = EmitMessage(sink, buffer);
  EXPECT_EQ(error.text(), "sink broke");
  EXPECT_EQ(buffer.payload_size(), 0u);
  sink.fail_all = false;
  buffer.Append(ByteVector{0x04});
  ASSERT_FALSE(EmitMessage(sink, buffer));
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(Hex(sink.messages[0]), "01 04");
}

TEST(MessageFramingTest, SizeLimit) {
  EXPECT_FALSE(CheckMessageSize(0));
  EXPECT_FALSE(CheckMessageSize((std::uint64_t{1} << 33) - 1));
  EXPECT_EQ(CheckMessageSize(std::uint64_t{1} << 33).text(), "codec: encoder: message too big");
  EXPECT_EQ(CheckMessageSize(~std::uint64_t{0}).text(), "codec: encoder: message too big");
}

// An oversized payload writes nothing at all, not even a prefix, and leaves
// the buffer ready for the next payload.
TEST(MessageFramingTest, OversizedPayloadWritesNothing) {
  RecordingSink sink;
  PayloadBuffer buffer;
  buffer.Append(ByteVector(16, 0xAA));
  EXPECT_EQ(EmitMessage(sink, buffer, 16).text(), "codec: encoder: message too big");
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(buffer.payload_size(), 0u);
  buffer.Append(ByteVector(15, 0xAA));
  ASSERT_FALSE(EmitMessage(sink, buffer, 16));
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].size(), 16u);
}

// Writers fill reserved room through pointers; growing keeps what is there.
TEST(MessageFramingTest, ReservedRoomAndGrowth) {
  RecordingSink sink;
  PayloadBuffer buffer;
  std::uint8_t* at = buffer.Reserve(2);
  at[0] = 0x0C;
  at[1] = 0x00;
  buffer.SetEnd(at + 2);
  buffer.Append(ByteVector(100000, 0x55));  // grows the storage
  at = buffer.Reserve(1);
  *at = 0x77;
  buffer.SetEnd(at + 1);
  ASSERT_FALSE(EmitMessage(sink, buffer));
  ASSERT_EQ(sink.messages.size(), 1u);
  const ByteVector& m = sink.messages[0];
  ASSERT_EQ(m.size(), 4u + 100003u);  // FD 01 86 A3, then the payload
  EXPECT_EQ(Hex(ByteVector(m.begin(), m.begin() + 6)), "FD 01 86 A3 0C 00");
  EXPECT_EQ(m[6], 0x55);
  EXPECT_EQ(m.back(), 0x77);
}

}  // namespace
}  // namespace velmorin::codec
