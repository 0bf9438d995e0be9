// The read-ahead buffer as the decoder's source: pending answers, positions
// that survive compaction, end and failure, and memory that follows only the
// bytes that arrived.
#include "callserver/receive_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velmorin::callserver {
namespace {

using Status = codec::SourceRead::Status;

// Bytes arrive in one piece that goes away after the call, as from a socket.
void Receive(ReceiveBuffer& buffer, std::string_view bytes) {
  buffer.Receive(codec::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  buffer.Keep();
}

std::string AsText(codec::Bytes bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ReceiveBufferTest, PendingTakeConsumesNothingAndSaysWhatIsMissing) {
  ReceiveBuffer buffer;
  Receive(buffer, "abc");
  EXPECT_EQ(buffer.Take(5).status, Status::kPending);
  EXPECT_EQ(buffer.Tell(), 0u);
  EXPECT_EQ(buffer.Missing(), 2u);

  Receive(buffer, "de");
  EXPECT_EQ(buffer.Missing(), 0u);
  codec::SourceRead r = buffer.Take(5);
  ASSERT_EQ(r.status, Status::kOk);
  EXPECT_EQ(AsText(r.bytes), "abcde");
}

TEST(ReceiveBufferTest, PositionsCountFromTheStreamStartAcrossCompaction) {
  ReceiveBuffer buffer;
  Receive(buffer, std::string(5000, 'x') + "tail");
  ASSERT_EQ(buffer.Take(5000).status, Status::kOk);
  buffer.Compact();  // drops the consumed 5000 bytes
  EXPECT_EQ(buffer.Tell(), 5000u);
  EXPECT_EQ(buffer.buffered(), 4u);

  const std::uint64_t start = buffer.Tell();
  ASSERT_EQ(AsText(buffer.Take(2).bytes), "ta");
  buffer.Seek(start);  // a decoder undoing its call
  EXPECT_EQ(AsText(buffer.Take(4).bytes), "tail");
}

TEST(ReceiveBufferTest, EndAndFailureAnswerOnlyBeyondTheReceivedBytes) {
  ReceiveBuffer ended;
  Receive(ended, "ab");
  ended.MarkEnd();
  EXPECT_EQ(AsText(ended.Take(2).bytes), "ab");
  EXPECT_EQ(ended.Take(1).status, Status::kEnd);

  ReceiveBuffer failed;
  Receive(failed, "ab");
  failed.MarkFailed("Connection reset by peer");
  EXPECT_EQ(failed.Take(1).status, Status::kOk);
  codec::SourceRead r = failed.Take(2);
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error, "Connection reset by peer");
}

TEST(ReceiveBufferTest, AClaimedHugeMessageDoesNotReserveMemory) {
  ReceiveBuffer buffer;
  Receive(buffer, "x");
  // A peer announces a message of 8 GiB and sends one more byte.
  EXPECT_EQ(buffer.Take(std::size_t{1} << 33).status, Status::kPending);
  EXPECT_GT(buffer.Missing(), std::uint64_t{1} << 32);
  Receive(buffer, "y");
  EXPECT_LE(buffer.capacity(), 4096u);
}

TEST(ReceiveBufferTest, BytesDecodedWhereTheyArrivedLeaveNoStorage) {
  ReceiveBuffer buffer;
  const std::string whole = "two requests";
  buffer.Receive(codec::Bytes(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
  ASSERT_EQ(buffer.Take(whole.size()).status, Status::kOk);
  buffer.Keep();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.Tell(), whole.size());

  // Only the undecoded tail of lent bytes is copied.
  const std::string split = "head+tail";
  buffer.Receive(codec::Bytes(reinterpret_cast<const std::uint8_t*>(split.data()), split.size()));
  ASSERT_EQ(buffer.Take(5).status, Status::kOk);
  buffer.Keep();
  EXPECT_EQ(buffer.buffered(), 4u);
  const codec::SourceRead tail = buffer.Take(4);
  ASSERT_EQ(tail.status, Status::kOk);
  EXPECT_EQ(AsText(tail.bytes), "tail");
}

TEST(ReceiveBufferTest, AnIdleBufferGivesBackTheStorageOfALargeMessage) {
  ReceiveBuffer buffer;
  Receive(buffer, std::string(1 << 20, 'm'));
  ASSERT_EQ(buffer.Take(1 << 20).status, Status::kOk);
  buffer.Compact();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.Tell(), std::uint64_t{1} << 20);
}

TEST(ReceiveBufferTest, AppendedBytesTakeOnlyTheRoomTheyNeedAndReadsFollowThem) {
  ReceiveBuffer buffer;
  const std::string request = "a short request";
  buffer.Append(
      codec::Bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  EXPECT_LT(buffer.capacity(), 4096u);
  EXPECT_EQ(buffer.Take(request.size() + 2).status, Status::kPending);
  Receive(buffer, "!!");
  const codec::SourceRead all = buffer.Take(request.size() + 2);
  ASSERT_EQ(all.status, Status::kOk);
  EXPECT_EQ(std::string(all.bytes.begin(), all.bytes.end()), request + "!!");

  // A read that brought nothing (the end of the stream) adds nothing.
  ReceiveBuffer empty;
  empty.Append(codec::Bytes());
  EXPECT_EQ(empty.buffered(), 0u);
  EXPECT_EQ(empty.capacity(), 0u);
}

}  // namespace
}  // namespace velmorin::callserver
