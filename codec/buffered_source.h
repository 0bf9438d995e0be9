// A ByteSource over bytes that arrive from outside (a socket) and are kept in
// a buffer until the decoder has taken them: the bookkeeping of what has
// arrived, what has been read, positions counted from the start of the
// stream, and the end or failure of the stream.
//
// Its owner brings bytes in one of three ways: Room/Commit (read straight
// into the buffer's storage), Append (copy), or Lend/Keep (the decoder reads
// them where they are until Keep copies what is left unread). A blocking
// reader overrides Fill, which Take calls when bytes are missing; a reader
// that cannot block leaves it empty, and Take then answers kPending
// (consuming nothing): the decoder rewinds, undoes its call, and the owner
// repeats it once more bytes have come.
//
// Contract:
// - Views handed out by Take stay valid until Compact, Lend or Keep, which
//   the owner calls only between decoder calls. Storage that has to grow
//   during a call is replaced, and the old storage kept until Compact.
// - Memory grows only with the bytes that really arrived (and with what a
//   blocking Fill asks to read at once). Once everything received has been
//   read, Compact gives back storage beyond the kept capacity chosen at
//   construction (0: an idle stream holds none).
// - Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_io.h"

namespace velmorin::codec {

class BufferedSource : public ByteSource {
 public:
  explicit BufferedSource(std::size_t kept_capacity = 0) : kept_capacity_(kept_capacity) {}

  SourceRead Take(std::size_t count) override;
  std::uint64_t Tell() const override { return base_ + read_; }
  void Seek(std::uint64_t position) override;

  // Drops the bytes already read and storage replaced during the last
  // decoder call; call only between decoder calls.
  void Compact();

  // How many bytes the last Take that answered kPending still lacks; 0 when
  // they have all arrived.
  std::uint64_t Missing() const;

  // `bytes` arrived; they are read where they are until Keep (or copied at
  // once when unread bytes are buffered already).
  void Lend(Bytes bytes);
  // The bytes lent go away: what is unread of them is copied.
  void Keep();
  // `bytes` arrived; they are copied.
  void Append(Bytes bytes);
  // Room for at least `count` bytes after those received, to read into;
  // Commit says how many arrived there.
  std::span<std::uint8_t> Room(std::size_t count);
  void Commit(std::size_t count);

  // The stream ended: Takes beyond the received bytes answer kEnd.
  void MarkEnd();
  // Reading failed: Takes beyond the received bytes answer kFailed with `text`.
  void MarkFailed(std::string text);
  // True once the stream has ended or reading has failed.
  bool closed() const { return state_ != State::kOpen; }

  // Drops everything held.
  void Release();

  // Bytes received and not yet read.
  std::size_t buffered() const { return filled_ - read_; }
  // Storage currently held.
  std::size_t capacity() const { return own_.size; }

 protected:
  // Called by Take when `count` more bytes are needed than are buffered and
  // the stream is open; a blocking reader brings them (or ends the stream).
  virtual void Fill(std::size_t count) { (void)count; }

 private:
  enum class State : std::uint8_t { kOpen, kEnded, kFailed };

  // Makes own storage of at least `size` bytes holding the unread ones.
  void Reserve(std::size_t size);

  // Bytes owned by the source. Growth is never zero-filled: every byte of it
  // is written (by a copy or a read) before it counts as received.
  struct Storage {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;  // the room; filled_ of it used
    std::uint8_t* data() const { return bytes.get(); }
  };
  static Storage Allocate(std::size_t size);

  const std::size_t kept_capacity_;
  // [0, filled_) received, [read_, filled_) unread: in own_ or in lent bytes.
  const std::uint8_t* data_ = nullptr;
  bool lent_ = false;
  Storage own_;
  std::vector<Storage> replaced_;  // kept until Compact
  std::size_t filled_ = 0;
  std::size_t read_ = 0;
  std::uint64_t base_ = 0;        // stream position of data_[0]
  std::uint64_t wanted_end_ = 0;  // stream position the last pending Take reached
  State state_ = State::kOpen;
  std::string failure_;
};

}  // namespace velmorin::codec
