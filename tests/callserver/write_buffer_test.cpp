// The write buffer as the encoder's sink: it collects, and once a socket write
// has failed it refuses everything with that failure.
#include "callserver/write_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin::callserver {
namespace {

codec::Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriteBufferTest, CollectsUntilWritten) {
  WriteBuffer buffer;
  EXPECT_FALSE(buffer.Write(AsBytes("head")));
  EXPECT_FALSE(buffer.Write(AsBytes("body")));
  const std::vector<std::uint8_t> pending = buffer.Joined();
  EXPECT_EQ(std::string(pending.begin(), pending.end()), "headbody");
  EXPECT_FALSE(buffer.full());
  buffer.Written();
  EXPECT_TRUE(buffer.empty());
}

TEST(WriteBufferTest, FullAtTheFlushSize) {
  WriteBuffer buffer;
  EXPECT_FALSE(buffer.Write(AsBytes(std::string(WriteBuffer::kFlushSize - 1, 'x'))));
  EXPECT_FALSE(buffer.full());
  EXPECT_FALSE(buffer.Write(AsBytes("x")));
  EXPECT_TRUE(buffer.full());
}

TEST(WriteBufferTest, AFailedWriteFailsEveryLaterWriteWithoutKeepingBytes) {
  WriteBuffer buffer;
  ASSERT_FALSE(buffer.Write(AsBytes("lost")));
  buffer.Failed(Error::Text("Broken pipe"));
  EXPECT_TRUE(buffer.empty());

  Error later = buffer.Write(AsBytes("more"));
  EXPECT_EQ(later, Error::Text("Broken pipe"));
  EXPECT_TRUE(buffer.empty());
  buffer.Failed(Error::Text("a second failure"));  // the first one is kept
  EXPECT_EQ(buffer.failure(), Error::Text("Broken pipe"));
}

// Long borrowed pieces stay where they are (the runs point into them); short
// ones and plain writes are copied; the runs in order are the bytes given.
TEST(WriteBufferTest, LongBorrowedPiecesAreSentFromWhereTheyAre) {
  const std::string head = "head", shortish(10, 's'), tail = "tail";
  const std::string long_piece(WriteBuffer::kMinBorrowed, 'L');
  WriteBuffer buffer;
  const codec::Piece pieces[] = {{AsBytes(head), false},
                                 {AsBytes(long_piece), true},
                                 {AsBytes(shortish), true},
                                 {AsBytes(tail), false}};
  ASSERT_FALSE(buffer.WritePieces(pieces));
  std::vector<const std::uint8_t*> starts;
  buffer.ForEachRun([&](codec::Bytes run) { starts.push_back(run.data()); });
  ASSERT_EQ(starts.size(), 3u);  // head | the long piece | short + tail, copied together
  EXPECT_EQ(starts[1], AsBytes(long_piece).data());
  const std::vector<std::uint8_t> all = buffer.Joined();
  EXPECT_EQ(std::string(all.begin(), all.end()), head + long_piece + shortish + tail);
  EXPECT_EQ(buffer.pending_size(), all.size());
  EXPECT_TRUE(buffer.full() == (all.size() >= WriteBuffer::kFlushSize));
}

// A partial socket write leaves exactly the bytes after it pending.
TEST(WriteBufferTest, ConsumedDropsTheWrittenPrefix) {
  const std::string long_piece(2 * WriteBuffer::kMinBorrowed, 'L');
  const std::string head = "0123456789";
  for (std::size_t count : {std::size_t{0}, std::size_t{3}, head.size(), head.size() + 7,
                            head.size() + long_piece.size() + 1}) {
    SCOPED_TRACE(count);
    WriteBuffer buffer;
    const codec::Piece pieces[] = {
        {AsBytes(head), false}, {AsBytes(long_piece), true}, {AsBytes("end"), false}};
    ASSERT_FALSE(buffer.WritePieces(pieces));
    const std::string all = head + long_piece + "end";
    buffer.Consumed(count);
    const std::vector<std::uint8_t> rest = buffer.Joined();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), all.substr(count));
  }
}

}  // namespace
}  // namespace velmorin::callserver
