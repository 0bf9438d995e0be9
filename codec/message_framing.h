// Framing of one value stream message: the unsigned length of the payload,
// then the payload, handed to the byte sink in a single write.
//
// A PayloadBuffer keeps 9 reserved bytes at its head (the longest possible
// length prefix) and the payload behind them. EmitMessage writes the prefix
// into the reserved bytes, right-aligned against the payload, so the payload
// is never moved. Whatever the outcome, the buffer is afterwards empty (its
// reserved bytes restored) and keeps its storage for the next payload. It
// has no storage until the first payload is written into it.
//
// Writers append through raw pointers: Reserve(n) makes room for n more bytes
// and returns where they go; SetEnd records how far they were written.
//
// Thread safety: a buffer belongs to one stream encoder, or to the encoders
// of one thread, and is used under an encoder's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec/byte_io.h"
#include "codec/error.h"

namespace velmorin::codec {

// A payload must be shorter than this many bytes (2^33).
inline constexpr std::uint64_t kMessageSizeLimit = std::uint64_t{1} << 33;

class PayloadBuffer {
 public:
  static constexpr std::size_t kReserved = 9;

  PayloadBuffer() = default;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;

  // Room for at least `count` more bytes after the current end; returns the
  // current end. Earlier pointers into the buffer are invalid afterwards.
  std::uint8_t* Reserve(std::size_t count) {
    if (capacity_ < end_ || capacity_ - end_ < count) Grow(count);
    return storage_.get() + end_;
  }
  // The payload now ends at `end`, a pointer within the last reserved room.
  void SetEnd(const std::uint8_t* end) { end_ = static_cast<std::size_t>(end - storage_.get()); }
  // Start of the storage and of the room given out by Reserve.
  std::uint8_t* storage() {
    if (storage_ == nullptr) Grow(0);
    return storage_.get();
  }
  std::size_t capacity() const { return capacity_; }

  void Append(std::span<const std::uint8_t> bytes) {
    std::uint8_t* at = Reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

  std::size_t payload_size() const { return end_ - kReserved; }

  // Drops the payload, keeping the reserved bytes and the storage.
  void Reset() { end_ = kReserved; }

  // Drops the payload and, when the storage has grown beyond `keep` bytes,
  // the storage too (a small one is made again).
  void ResetAndTrim(std::size_t keep) {
    Reset();
    if (capacity_ > keep) {
      storage_.reset();
      capacity_ = 0;
    }
  }

 private:
  void Grow(std::size_t count);

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t end_ = kReserved;
};

// Empty on success; the size error for a payload of `size_limit` bytes or more.
Error CheckMessageSize(std::uint64_t payload_size, std::uint64_t size_limit = kMessageSizeLimit);

// Frames the buffer's payload and writes it to `sink` in one write. Returns
// the size error (nothing written) or the sink's error unchanged. The buffer
// is reset in every case.
Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer);

// As above with another size limit, so that the handling of an oversized
// payload can be exercised with a small one.
Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer, std::uint64_t size_limit);

// Bytes that belong in a payload at offset `at` (counted as payload_size()
// counts) without having been copied into the buffer.
struct Splice {
  std::size_t at;
  Bytes bytes;
};

// As EmitMessage, for a payload made of the buffer's bytes with `splices`
// inserted at their offsets (in increasing order): the length prefix counts
// them all, and the message goes to the sink as one WritePieces call in
// which the spliced bytes are borrowed pieces. `pieces` is the caller's
// storage for the list of pieces, kept so that it is not made for every
// message; its content on return is of no use.
Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer, std::span<const Splice> splices,
                  std::vector<Piece>& pieces, std::uint64_t size_limit = kMessageSizeLimit);

}  // namespace velmorin::codec
