/*
 * Takes messages from a byte source one at a time and reads numbers out of the current one. Next
 * forgets the old message, reads the prefix, checks the length and then collects the payload,
 * after which data_, size_ and pos_ describe what is unread. The number readers advance pos_
 * within that view. The view lies in the source's own memory while the pieces are contiguous, and
 * in storage_ once they are not.
 */
#include "codec/message_reader.h"

#include <algorithm>
#include <string>

#include "codec/error_texts.h"
#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

Error SourceFailure(const SourceRead& read) { return Error::Of(ErrorKind::kSource, read.error); }

}  // namespace

ReadStatus MessageReader::Next(Error& error) {
  Drop();
  std::uint64_t length = 0;
  ReadStatus status = TakePrefix(length, error);
  if (status != ReadStatus::kOk) return status;
  // Checked before any payload is asked for, so a refused length takes no payload bytes from the
  // source.
  if (length >= limits_.message_length) {
    error = texts::InvalidMessageLength();
    return ReadStatus::kFailed;
  }
  return TakePayload(length, error);
}

ReadStatus MessageReader::TakePrefix(std::uint64_t& length, Error& error) {
  SourceRead first = source_.Take(1);
  switch (first.status) {
    case SourceRead::Status::kOk:
      break;
    case SourceRead::Status::kEnd:
      error = texts::EndOfStream();
      return ReadStatus::kFailed;
    case SourceRead::Status::kPending:
      return ReadStatus::kPending;
    case SourceRead::Status::kFailed:
      error = SourceFailure(first);
      return ReadStatus::kFailed;
  }
  const std::uint8_t b = first.bytes[0];
  const std::size_t size = UnsignedSizeFromFirst(b);
  if (size == 0) {
    error = CodecError(texts::kUnsignedOutOfRange);
    return ReadStatus::kFailed;
  }
  prefix_size_ = size;
  if (size == 1) {
    length = b;
    return ReadStatus::kOk;
  }
  // The first byte is counted in `size`: for FE 01 2C, size is 3, n is 2 and the two remaining
  // bytes give 300.
  const std::size_t n = size - 1;
  SourceRead rest = source_.Take(n);
  switch (rest.status) {
    case SourceRead::Status::kOk:
      length = ReadBigEndian(rest.bytes.data(), n);
      return ReadStatus::kOk;
    case SourceRead::Status::kEnd:
      error = texts::StreamCutOff();
      return ReadStatus::kFailed;
    // Nothing of the prefix is remembered here: a later Next starts again with Take(1) and relies
    // on the source standing at the message's first byte.
    case SourceRead::Status::kPending:
      return ReadStatus::kPending;
    case SourceRead::Status::kFailed:
      error = SourceFailure(rest);
      return ReadStatus::kFailed;
  }
  return ReadStatus::kFailed;
}

ReadStatus MessageReader::TakePayload(std::uint64_t length, Error& error) {
  // Each piece is asked for only after the previous one has arrived, so what
  // is held never runs far ahead of what the peer really sent.
  std::uint64_t have = 0;
  bool copied = false;
  const std::uint8_t* start = nullptr;
  while (have < length) {
    // With a length of 25 and a message_piece of 10 the requests are 10, 10 and 5. A length of 0
    // skips the loop and gives an empty message.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - have, limits_.message_piece));
    SourceRead piece = source_.Take(want);
    switch (piece.status) {
      case SourceRead::Status::kOk:
        break;
      case SourceRead::Status::kEnd:
        storage_.clear();
        error = texts::StreamCutOff();
        return ReadStatus::kFailed;
      case SourceRead::Status::kPending:
        storage_.clear();
        return ReadStatus::kPending;
      case SourceRead::Status::kFailed:
        storage_.clear();
        error = SourceFailure(piece);
        return ReadStatus::kFailed;
    }
    if (have == 0) {
      start = piece.bytes.data();
    } else if (!copied && piece.bytes.data() != start + have) {
      // The first gap between pieces moves everything so far into storage_, so the earlier pieces
      // must still be readable now. From here on each piece is appended, wherever it lies.
      storage_.assign(start, start + have);
      copied = true;
    }
    if (copied) storage_.insert(storage_.end(), piece.bytes.begin(), piece.bytes.end());
    have += want;
  }
  // Taken after the last insert, since growing storage_ may move its bytes.
  data_ = copied ? storage_.data() : start;
  size_ = static_cast<std::size_t>(length);
  pos_ = 0;
  return ReadStatus::kOk;
}

void MessageReader::Drop() {
  data_ = nullptr;
  size_ = 0;
  pos_ = 0;
  if (!storage_.empty()) {
    storage_.clear();
    storage_.shrink_to_fit();
  }
}

bool MessageReader::ReadUnsignedSlow(std::uint64_t& value, Error& error) {
  const UnsignedRead r = ReadUnsignedAt(data_ + pos_, size_ - pos_);
  switch (r.status) {
    case UnsignedRead::Status::kOk:
      value = r.value;
      pos_ += r.size;
      return true;
    case UnsignedRead::Status::kEmpty:
      error = texts::NumberMissing();
      return false;
    case UnsignedRead::Status::kOutOfRange:
      ++pos_;
      error = CodecError(texts::kUnsignedOutOfRange);
      return false;
    case UnsignedRead::Status::kCutOff:
      // The count byte is consumed before the error is built, so the text compares data bytes with
      // data bytes: FE followed by a single byte reports length 2 against input size 1.
      ++pos_;
      error = texts::UintDataLength(r.size - 1, size_ - pos_);
      return false;
  }
  return false;
}

bool MessageReader::ReadFramedUnsigned(std::uint64_t& value, Error& error) {
  // As ReadUnsigned, except that a number cut off by the end of the message
  // is the framing's "unexpected EOF" and leaves nothing unread.
  if (pos_ < size_) {
    const std::size_t size = UnsignedSizeFromFirst(data_[pos_]);
    // A first byte that starts no valid number has size 0 and falls through to ReadUnsigned, which
    // reports it as out of range.
    if (size > 1 && size > size_ - pos_) {
      pos_ = size_;
      error = texts::NumberCutOff();
      return false;
    }
  }
  return ReadUnsigned(value, error);
}

}  // namespace velmorin::codec
