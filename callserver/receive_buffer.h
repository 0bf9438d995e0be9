// The read-ahead buffer between a connection and its StreamDecoder.
//
// The decoder is synchronous; bytes arrive when the connection's loop hands
// them over. This buffer is the decoder's ByteSource over the bytes received
// so far: a Take for bytes that have not arrived yet answers kPending
// (consuming nothing), the decoder rewinds and undoes its call, and the owner
// repeats the call once more bytes have come. Once the stream has ended or
// failed, a Take that cannot be satisfied answers kEnd or kFailed.
//
// Bytes that arrive while nothing is buffered are decoded where they are
// (Receive lends them to the buffer); Keep, called before they go away,
// copies only what is left undecoded into the buffer's own storage. So a
// connection whose requests arrive whole holds no read storage at all.
//
// Positions (Tell/Seek) count bytes from the start of the stream, so they stay
// valid when consumed bytes are dropped.
//
// Contract:
// - Views handed out by Take stay valid until the next Receive, Keep or
//   Compact; the owner calls those only between decoder calls.
// - Memory grows only with bytes that really arrived.
// - Not thread-safe: one owner (the connection's loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_io.h"

namespace velmorin::callserver {

class ReceiveBuffer final : public codec::ByteSource {
 public:
  // Storage beyond this is given back once it has been read.
  static constexpr std::size_t kKeptSize = 64 * 1024;

  codec::SourceRead Take(std::size_t count) override;
  std::uint64_t Tell() const override { return base_ + read_; }
  void Seek(std::uint64_t position) override;

  // Drops the bytes already consumed; call only between decoder calls.
  void Compact();

  // How many bytes the last Take that answered kPending still lacks; 0 when
  // they have all arrived.
  std::uint64_t Missing() const;

  // `bytes` arrived. They are used where they are until Keep.
  void Receive(codec::Bytes bytes);
  // The bytes lent by Receive go away: what is unread of them is copied.
  void Keep();
  // Adds bytes, copying them.
  void Append(codec::Bytes bytes);

  // The stream ended: Takes beyond the received bytes answer kEnd.
  void MarkEnd();
  // Reading failed: Takes beyond the received bytes answer kFailed with `text`.
  void MarkFailed(std::string text);

  // Drops everything held; nothing more is read.
  void Release();

  // Bytes received and not yet consumed.
  std::size_t buffered() const { return filled_ - read_; }
  // Storage currently held, for tests of the memory contract.
  std::size_t capacity() const { return own_.capacity(); }

 private:
  enum class State : std::uint8_t { kOpen, kEnded, kFailed };

  // [0, filled_) received, [read_, filled_) unread: in own_, or in bytes lent.
  const std::uint8_t* data_ = nullptr;
  bool lent_ = false;
  std::vector<std::uint8_t> own_;
  std::size_t filled_ = 0;
  std::size_t read_ = 0;
  std::uint64_t base_ = 0;        // stream position of data_[0]
  std::uint64_t wanted_end_ = 0;  // stream position the last pending Take reached
  State state_ = State::kOpen;
  std::string failure_;
};

}  // namespace velmorin::callserver
