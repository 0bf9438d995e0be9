// The two ends a value stream is attached to: a byte sink for the encoder and a
// byte source for the decoder. A socket buffer, a string or a test double
// implements them; the codec knows nothing else of where bytes go or come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/error.h"

namespace velmorin::codec {

using Bytes = std::span<const std::uint8_t>;

// One piece of a message handed over in pieces. A borrowed piece points into
// storage that the encoder's caller keeps alive and unchanged until the
// sink's owner has sent what it was given (see StreamEncoder::WriteValue);
// any other piece is valid during the call only.
struct Piece {
  Bytes bytes;
  bool borrowed = false;
};

// Output of an encoder: takes one whole message per call.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `bytes` or reports why not. After a failure the sink decides
  // whether later writes can succeed.
  virtual Error Write(Bytes bytes) = 0;
  // Takes one whole message given as consecutive pieces, as one write. By
  // default the pieces are joined and handed to Write; a sink that can send
  // borrowed pieces from where they are overrides it.
  virtual Error WritePieces(std::span<const Piece> pieces) {
    std::size_t total = 0;
    for (const Piece& p : pieces) total += p.bytes.size();
    std::vector<std::uint8_t> joined;
    joined.reserve(total);
    for (const Piece& p : pieces) joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    return Write(Bytes(joined.data(), joined.size()));
  }
};

// Result of asking a source for bytes.
struct SourceRead {
  enum class Status : std::uint8_t {
    kOk,       // `bytes` holds exactly the bytes asked for
    kEnd,      // the stream ended before all of them came
    kPending,  // not all of them have arrived yet; more may come later
    kFailed,   // reading failed; `error` says why
  };
  Status status = Status::kOk;
  Bytes bytes;
  std::string error;
};

// Input of a decoder. Bytes are handed out as views into the source's own
// storage; a view stays valid until the decoder call that took it returns.
//
// A source that cannot block (a socket buffer filled by an asynchronous
// reader) answers kPending when the bytes are not there yet. The decoder then
// rewinds the source with Seek to where its call began, undoes the call and
// reports that it needs more input; the owner reads more and calls again.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `count` bytes, consumed from the source.
  virtual SourceRead Take(std::size_t count) = 0;
  // Position of the next unread byte, counted from an origin of the source's
  // choosing; only differences between positions and Seek use it.
  virtual std::uint64_t Tell() const = 0;
  // Goes back to a position obtained from Tell in the current decoder call.
  virtual void Seek(std::uint64_t position) = 0;
};

// A source over bytes already in memory; it never answers kPending.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(bytes) {}
  SourceRead Take(std::size_t count) override {
    if (count > bytes_.size() - position_) {
      position_ = bytes_.size();
      return {SourceRead::Status::kEnd, {}, {}};
    }
    Bytes out = bytes_.subspan(position_, count);
    position_ += count;
    return {SourceRead::Status::kOk, out, {}};
  }
  std::uint64_t Tell() const override { return position_; }
  void Seek(std::uint64_t position) override { position_ = position; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  Bytes bytes_;
  std::size_t position_ = 0;
};

// A sink that appends to a string; used by tests and tools.
class StringSink final : public ByteSink {
 public:
  Error Write(Bytes bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string data;
};

}  // namespace velmorin::codec
