// The write buffer between a connection's StreamEncoder and its socket.
//
// The encoder is synchronous and the socket is written asynchronously, so the
// encoder's writes are collected here and the connection's sending task then
// writes the pending bytes to the socket, all of them in one gathered write
// (ForEachRun, then Written, Consumed or Failed), before it releases the send
// lock: when the buffer holds kFlushSize bytes or more after a header, and
// once at the end of every response.
//
// Bytes handed over plainly are copied into the buffer's own storage, which
// grows as they come (to a response's length, which is small unless it holds
// a long text) and is given back after a flush when it has grown beyond
// kFlushSize. Borrowed pieces of a message (codec::Piece) of
// kMinBorrowed bytes or more are not copied: the buffer keeps where they are,
// and the connection keeps the value they belong to alive until they have
// been written. So a reply holding a long history is written straight from
// the history's own storage.
//
// Storage comes from, and goes back to, the Spares of the buffer's loop when
// it has one: a connection that has nothing to send holds no storage, and a
// loop whose connections take turns sending reuses the same storage instead
// of allocating it for every response.
//
// A failed socket write is kept: from then on every write fails at once with
// the same error and appends nothing, and the connection's flushes fail at
// once too, so that nothing more is sent on that connection.
//
// Not thread-safe: used only under the connection's send lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/byte_io.h"
#include "codec/error.h"

namespace velmorin::callserver {

class WriteBuffer final : public codec::ByteSink {
  // Pending bytes: borrowed ones where they are, others in copied_ at offset.
  struct Run {
    const std::uint8_t* borrowed;
    std::size_t offset;
    std::size_t size;
  };

 public:
  // Storage that the write buffers of one loop hand on to each other: at
  // most kMaxSpare pieces, none larger than kFlushSize bytes. One thread.
  class Spares {
   public:
    static constexpr std::size_t kMaxSpare = 128;

   private:
    friend class WriteBuffer;
    struct Storage {
      std::vector<std::uint8_t> copied;
      std::vector<Run> runs;
    };
    std::vector<Storage> kept_;
  };

  explicit WriteBuffer(Spares* spares = nullptr) : spares_(spares) {}
  // Takes storage from, and gives it back to, `spares` from now on (the
  // buffer's connection has moved to another loop).
  void UseSpares(Spares* spares) { spares_ = spares; }

  // A response of up to this many bytes reaches the connection in one write.
  static constexpr std::size_t kFlushSize = 4096;
  // Borrowed pieces shorter than this are copied all the same.
  static constexpr std::size_t kMinBorrowed = 1024;

  Error Write(codec::Bytes bytes) override;
  Error WritePieces(std::span<const codec::Piece> pieces) override;

  // Calls `visit(codec::Bytes)` with the pending bytes, as consecutive runs.
  template <class Visit>
  void ForEachRun(Visit&& visit) const {
    for (const Run& run : runs_) {
      visit(codec::Bytes(run.borrowed != nullptr ? run.borrowed : copied_.data() + run.offset,
                         run.size));
    }
  }
  std::size_t pending_size() const { return pending_size_; }
  bool empty() const { return pending_size_ == 0; }
  bool full() const { return pending_size_ >= kFlushSize; }
  // Bytes held in the buffer's own storage (borrowed pieces not counted).
  std::size_t copied_size() const { return copied_.size(); }
  // All pending bytes in one piece (for tests and diagnostics).
  std::vector<std::uint8_t> Joined() const;

  // The pending bytes reached the connection.
  void Written();
  // Gives the storage back (to the spares, when there is room) when nothing
  // is pending, so that an idle connection holds none.
  void ReleaseIfEmpty();
  // The first `count` pending bytes reached the connection; the rest wait.
  void Consumed(std::size_t count);
  // Writing the pending bytes failed: they are dropped and `error` is kept.
  void Failed(Error error);
  // The kept failure, or success.
  const Error& failure() const { return failure_; }

 private:
  void Copy(codec::Bytes bytes);
  // Takes spare storage when the buffer holds none.
  void TakeStorage();

  Spares* spares_;
  std::vector<std::uint8_t> copied_;
  std::vector<Run> runs_;
  std::size_t pending_size_ = 0;
  Error failure_;
};

}  // namespace velmorin::callserver
