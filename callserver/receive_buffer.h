// The read-ahead buffer between a connection and its StreamDecoder.
//
// The decoder is synchronous; bytes arrive when the connection's loop hands
// them over. This buffer is the decoder's ByteSource over the bytes received
// so far (see codec::BufferedSource): a Take for bytes that have not arrived
// yet answers kPending (consuming nothing), the decoder rewinds and undoes
// its call, and the connection repeats the call once more bytes have come.
//
// Bytes that arrive while nothing is buffered are decoded where they are
// (Receive lends them to the buffer); Keep, called before they go away,
// copies only what is left undecoded. Storage is given back as soon as
// everything received has been read, so a connection whose requests arrive
// whole holds no read storage at all, and an idle one none either.
//
// Not thread-safe: one owner (the connection's loop).
#pragma once

#include "codec/buffered_source.h"

namespace velmorin::callserver {

class ReceiveBuffer final : public codec::BufferedSource {
 public:
  ReceiveBuffer() : BufferedSource(/*kept_capacity=*/0) {}

  // Bytes arrived; they are read where they are until Keep.
  void Receive(codec::Bytes bytes) { Lend(bytes); }
};

}  // namespace velmorin::callserver
