// The read-ahead buffer between a connection and its StreamDecoder.
//
// The decoder is synchronous; the socket is read asynchronously. This buffer
// is the decoder's ByteSource over the bytes received so far: a Take for bytes
// that have not arrived yet answers kPending (consuming nothing), the decoder
// rewinds and undoes its call, and the owner reads more from the socket into
// the buffer (PrepareRead / CommitRead) and repeats the call. Once the stream
// has ended or failed, a Take that cannot be satisfied answers kEnd or kFailed.
//
// Positions (Tell/Seek) count bytes from the start of the stream, so they stay
// valid when consumed bytes are dropped.
//
// Contract:
// - Views handed out by Take stay valid until the next PrepareRead, CommitRead
//   or Compact; the owner calls those only between decoder calls.
// - Memory grows only with bytes that really arrived: a claim of a large
//   message makes the next read at most kLargeRead bytes long, never more.
// - Not thread-safe: one owner (the connection's reading task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_io.h"

namespace velmorin::callserver {

class ReceiveBuffer final : public codec::ByteSource {
 public:
  // The usual size of one read from the connection.
  static constexpr std::size_t kReadSize = 4096;
  // The largest single read, used while a long message is known to be pending.
  static constexpr std::size_t kLargeRead = 64 * 1024;

  codec::SourceRead Take(std::size_t count) override;
  std::uint64_t Tell() const override { return base_ + read_; }
  void Seek(std::uint64_t position) override;

  // Drops the bytes already consumed; call only between decoder calls.
  void Compact();

  // How many bytes the last Take that answered kPending still lacks; 0 when
  // they have all arrived.
  std::uint64_t Missing() const;

  // Room for the next read from the connection: kReadSize bytes, or up to
  // kLargeRead when more than that is known to be missing.
  std::span<std::uint8_t> PrepareRead();
  // `count` bytes of the room given by PrepareRead were filled.
  void CommitRead(std::size_t count);
  // Adds bytes read elsewhere, growing the storage only as far as they need
  // (a short request that arrives while the buffer is empty costs no full
  // read buffer).
  void Append(codec::Bytes bytes);

  // The stream ended: Takes beyond the received bytes answer kEnd.
  void MarkEnd();
  // Reading failed: Takes beyond the received bytes answer kFailed with `text`.
  void MarkFailed(std::string text);

  // Gives the storage back when every byte received has been consumed, so
  // that a connection waiting for its next request holds none; the next
  // PrepareRead makes it again.
  void ReleaseIfEmpty();

  // Bytes received and not yet consumed.
  std::size_t buffered() const { return filled_ - read_; }
  // Storage currently held, for tests of the memory contract.
  std::size_t capacity() const { return data_.capacity(); }

 private:
  enum class State : std::uint8_t { kOpen, kEnded, kFailed };

  std::vector<std::uint8_t> data_;  // [0, filled_) received, [read_, filled_) unread
  std::size_t filled_ = 0;
  std::size_t read_ = 0;
  std::uint64_t base_ = 0;        // stream position of data_[0]
  std::uint64_t wanted_end_ = 0;  // stream position the last pending Take reached
  State state_ = State::kOpen;
  std::string failure_;
};

}  // namespace velmorin::callserver
