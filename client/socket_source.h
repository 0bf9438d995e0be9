// A blocking ByteSource over a connected socket, for a decoder that runs on a
// thread of its own: Take waits until the bytes asked for have arrived, the
// stream has ended (kEnd) or reading failed (kFailed, with the system's text).
// It never answers kPending.
//
// Views handed out by Take stay valid until Compact, which the owner calls
// between decoder calls only: storage that has to grow during a call is
// replaced, and the old storage is kept until then.
//
// Memory grows with the bytes that really arrived and with what a single Take
// asks for (the decoder asks for a long message in pieces); storage replaced
// while one message is read is kept until Compact, at most about as much again.
//
// Thread safety: one reading thread. Another thread may end a blocked Take by
// shutting the socket down (shutdown(2)); Take then answers kEnd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_io.h"

namespace velmorin::client {

class SocketSource final : public codec::ByteSource {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;

  explicit SocketSource(int fd) : fd_(fd) {}

  codec::SourceRead Take(std::size_t count) override;
  std::uint64_t Tell() const override { return base_ + read_; }
  void Seek(std::uint64_t position) override;

  // Drops consumed bytes and storage replaced during the last decoder call.
  void Compact();

  // True once the stream has ended or reading has failed.
  bool closed() const { return state_ != State::kOpen; }

 private:
  enum class State : std::uint8_t { kOpen, kEnded, kFailed };

  // Reads from the socket until `count` unread bytes are buffered or the
  // stream ends or fails.
  void Fill(std::size_t count);

  int fd_;
  std::vector<std::uint8_t> data_;  // [0, filled_) received, [read_, filled_) unread
  std::size_t filled_ = 0;
  std::size_t read_ = 0;
  std::uint64_t base_ = 0;  // stream position of data_[0]
  std::vector<std::vector<std::uint8_t>> replaced_;  // kept until Compact
  State state_ = State::kOpen;
  std::string failure_;
};

}  // namespace velmorin::client
