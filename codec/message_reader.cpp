#include "codec/message_reader.h"

#include <algorithm>
#include <string>

namespace velmorin::codec {

namespace {

Error SourceFailure(const SourceRead& read) { return Error::Text(read.error); }

std::uint64_t BigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

ReadStatus MessageReader::Next(Error& error) {
  Drop();
  std::uint64_t length = 0;
  ReadStatus status = TakePrefix(length, error);
  if (status != ReadStatus::kOk) return status;
  if (length >= kMaxMessageLength) {
    error = Error::Text("invalid message length");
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
      error = Error::Text("EOF");
      return ReadStatus::kFailed;
    case SourceRead::Status::kPending:
      return ReadStatus::kPending;
    case SourceRead::Status::kFailed:
      error = SourceFailure(first);
      return ReadStatus::kFailed;
  }
  const std::uint8_t b = first.bytes[0];
  if (b < 0x80) {
    length = b;
    prefix_size_ = 1;
    return ReadStatus::kOk;
  }
  const std::size_t n = 256 - b;
  if (n > 8) {
    error = CodecError("encoded unsigned integer out of range");
    return ReadStatus::kFailed;
  }
  prefix_size_ = 1 + n;
  SourceRead rest = source_.Take(n);
  switch (rest.status) {
    case SourceRead::Status::kOk:
      length = BigEndian(rest.bytes.data(), n);
      return ReadStatus::kOk;
    case SourceRead::Status::kEnd:
      error = Error::Text("unexpected EOF");
      return ReadStatus::kFailed;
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
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - have, kPieceSize));
    SourceRead piece = source_.Take(want);
    switch (piece.status) {
      case SourceRead::Status::kOk:
        break;
      case SourceRead::Status::kEnd:
        storage_.clear();
        error = Error::Text("unexpected EOF");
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
      storage_.assign(start, start + have);
      copied = true;
    }
    if (copied) storage_.insert(storage_.end(), piece.bytes.begin(), piece.bytes.end());
    have += want;
  }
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
  if (pos_ == size_) {
    error = Error::Text("EOF");
    return false;
  }
  const std::uint8_t b = data_[pos_++];
  if (b < 0x80) {
    value = b;
    return true;
  }
  const std::size_t n = 256 - b;
  if (n > 8) {
    error = CodecError("encoded unsigned integer out of range");
    return false;
  }
  const std::size_t m = size_ - pos_;
  if (n > m) {
    error = CodecError("invalid uint data length " + std::to_string(n) +
                       ": exceeds input size " + std::to_string(m));
    return false;
  }
  value = BigEndian(data_ + pos_, n);
  pos_ += n;
  return true;
}

bool MessageReader::ReadFramedUnsigned(std::uint64_t& value, Error& error) {
  // As ReadUnsigned, except that a number cut off by the end of the message
  // is the framing's "unexpected EOF" and leaves nothing unread.
  if (pos_ < size_ && data_[pos_] >= 0x80) {
    const std::size_t n = 256 - data_[pos_];
    if (n <= 8 && n >= size_ - pos_) {
      pos_ = size_;
      error = Error::Text("unexpected EOF");
      return false;
    }
  }
  return ReadUnsigned(value, error);
}

}  // namespace velmorin::codec
