// A blocking ByteSource over a connected socket, for a decoder that runs on a
// thread of its own: Take waits until the bytes asked for have arrived, the
// stream has ended (kEnd) or reading failed (kFailed, with the system's text).
// It never answers kPending.
//
// The buffering is codec::BufferedSource's: views handed out by Take stay
// valid until Compact, which the owner calls between decoder calls only.
// Memory grows with the bytes that really arrived and with what a single Take
// asks for (the decoder asks for a long message in pieces); the storage of a
// long reply is given back once it has been read.
//
// Thread safety: one reading thread. Another thread may end a blocked Take by
// shutting the socket down (shutdown(2)); Take then answers kEnd.
#pragma once

#include <cstddef>

#include "codec/buffered_source.h"

namespace velmorin::client {

class SocketSource final : public codec::BufferedSource {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;

  explicit SocketSource(int fd) : BufferedSource(/*kept_capacity=*/4 * kReadSize), fd_(fd) {}

 protected:
  // Reads from the socket until `count` more bytes are buffered or the
  // stream ends or fails.
  void Fill(std::size_t count) override;

 private:
  int fd_;
};

}  // namespace velmorin::client
