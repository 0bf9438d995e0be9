// The reading side of message framing: takes one length-prefixed message at a
// time from a ByteSource and reads the numbers, texts and byte runs inside it.
//
// Framing: a length prefix (one byte up to 0x7F, or a count byte 0xF8..0xFF
// and 1 to 8 length bytes, longer forms than needed accepted), then that many
// payload bytes. Lengths of DecoderLimits::message_length or more are
// refused. A message shorter than DecoderLimits::message_piece is taken from
// the source in one piece; a longer one in pieces of that size, so that a
// false length costs memory only for bytes that really arrived (when the source hands out the
// pieces contiguously they are used in place, otherwise they are copied together).
//
// Error texts are those that reach peers: "EOF" (no byte of a message at all),
// "unexpected EOF" (a message or its prefix cut off), "invalid message
// length", the source's own text, and with the codec prefix "encoded unsigned
// integer out of range" and "invalid uint data length N: exceeds input size M".
//
// The current message is a view that stays valid until the decoder call that
// read it returns; Drop forgets it. Not thread-safe: owned by one decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/byte_io.h"
#include "codec/decoder_limits.h"
#include "codec/error.h"

namespace velmorin::codec {

// Outcome of a step that may need bytes that have not arrived yet.
enum class ReadStatus : std::uint8_t { kOk, kFailed, kPending };

class MessageReader {
 public:
  MessageReader(ByteSource& source, const DecoderLimits& limits)
      : source_(source), limits_(limits) {}

  // Reads the next message of the stream; it becomes the current message, all
  // of it unread. On kFailed `error` holds the text; on kFailed and kPending
  // there is no current message.
  ReadStatus Next(Error& error);

  // Forgets the current message and releases storage kept for a long one.
  void Drop();

  std::size_t unread() const { return size_ - pos_; }
  // Source position of the next unread byte of the current message (of the
  // next byte of the stream when there is none). Valid while the source has
  // not moved past the message, which holds within one decoder call.
  std::uint64_t offset() const { return source_.Tell() - (size_ - pos_); }
  bool at_end() const { return pos_ == size_; }
  // Bytes of the current message's length prefix.
  std::size_t prefix_size() const { return prefix_size_; }
  // The unread bytes of the current message (unread() of them), for a reader
  // that passes over many items at once and then Consumes what it used.
  const std::uint8_t* unread_data() const { return data_ + pos_; }
  // The next `count` unread bytes (count <= unread()), consumed.
  const std::uint8_t* Consume(std::size_t count) {
    const std::uint8_t* p = data_ + pos_;
    pos_ += count;
    return p;
  }

  // An unsigned number inside a value: "EOF" when no byte is left, the
  // out-of-range text for a count byte 0x80..0xF7, "invalid uint data length"
  // when the number is cut off by the end of the message.
  bool ReadUnsigned(std::uint64_t& value, Error& error) {
    if (pos_ < size_ && data_[pos_] < 0x80) {
      value = data_[pos_++];
      return true;
    }
    return ReadUnsignedSlow(value, error);
  }

  // A number read by the framing rules from the message's bytes (a value's
  // type identifier, the length of a unit inside an interface value): "EOF"
  // when no byte is left, "unexpected EOF" when it is cut off.
  bool ReadFramedUnsigned(std::uint64_t& value, Error& error);

 private:
  bool ReadUnsignedSlow(std::uint64_t& value, Error& error);
  ReadStatus TakePrefix(std::uint64_t& length, Error& error);
  ReadStatus TakePayload(std::uint64_t length, Error& error);

  ByteSource& source_;
  const DecoderLimits& limits_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t prefix_size_ = 0;
  std::vector<std::uint8_t> storage_;  // a long message whose pieces were apart
};

}  // namespace velmorin::codec
