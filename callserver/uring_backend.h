// The io_uring back end of a connection loop (see io_backend.h).
//
// One ring per loop, made on the loop's thread. Each socket has one receive
// in flight that takes its buffer from a ring of provided buffers shared by
// the loop's sockets; a buffer goes back to the ring as soon as its bytes
// have been handed to the connection, so none is held across turns. The
// receive is armed again after each completion (bytes, or out of buffers)
// while its connection still wants bytes, and cancelled when it does not.
// It is a single-shot receive: a multishot one was seen to miss a peer's
// reset arriving right after bytes, leaving its connection open for ever.
// A socket has at most one send in flight.
// Nothing is submitted outside Turn(), which submits and waits in one call.
//
// Waiting: a turn submits and waits for the first completion. A busy loop
// needs no more: what came while it worked is all there when it asks.
//
// Light load (many connections, each calling now and then) gives one
// completion per turn, so that alone would wake the loop for every call.
// There a turn also waits, for at most kBatchWait, for the sends it
// submits (they mostly complete inside the submit) and for the receives the
// last 10 ms promise within that time, but at most half as many as the
// connections that received in them: peers that wait for an answer before
// they call again cannot fill a wait for more. When those connections
// called seldom (at most twice each in the 10 ms), it waits for at least as
// many completions as the turn before handled, since none of them waits for
// this turn's answers; callers that call again as soon as they are answered
// would be held back by that wait (a third fewer calls, seen with closed-loop
// callers spread over many loops). No batching at all when one connection
// does all the calling, nor after a window whose batching waits took a
// single receive each on average; and a wait that ends with nothing turns
// batching off until the next window, so an idle loop sleeps.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "callserver/io_backend.h"

namespace velmorin::callserver {

class UringBackend final : public IoBackend {
 public:
  // Null, with errno set, when the kernel refuses a ring, a no-op on it or
  // its buffer ring.
  static std::unique_ptr<UringBackend> Make(int wake_fd);
  ~UringBackend() override;

  IoBackendKind kind() const override { return IoBackendKind::kIoUring; }
  void Add(Channel& channel) override;
  void SetReceiving(Channel& channel, bool on) override;
  std::optional<long> Send(Channel& channel, std::span<const iovec> iov) override;
  bool Close(Channel& channel) override;
  void Turn(IoEvents& events) override;

 private:
  // What a completion said, copied out of the ring.
  struct Completion {
    std::uint64_t user_data;
    std::int32_t res;
    std::uint32_t flags;
  };

  UringBackend() = default;
  bool Setup(int wake_fd);
  io_uring_sqe* NextEntry();
  void ArmReceive(Channel& channel);
  void Cancel(Channel& channel, std::uint64_t operation);
  void ArmWake();
  void GiveBack(std::uint16_t buffer);
  void Complete(const Completion& cqe, IoEvents& events);
  void ReceiveDone(Channel& channel, const Completion& cqe, IoEvents& events);
  void ReleaseIfIdle(Channel& channel, IoEvents& events);
  void UpdateRate();

  static constexpr unsigned kEntries = 1024;
  static constexpr unsigned kMostAwaited = 64;
  static constexpr long kBatchWaitNanoseconds = 200'000;
  static constexpr unsigned kBuffers = 64;  // a power of two
  static constexpr unsigned kBufferSize = 16 * 1024;
  static constexpr int kGroup = 0;

  io_uring ring_{};
  bool ring_made_ = false;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  bool buffer_ring_registered_ = false;
  std::vector<std::uint8_t> buffers_;
  int wake_fd_ = -1;
  std::uint64_t wake_value_ = 0;
  unsigned last_batch_ = 0;  // completions the last turn handled
  static constexpr std::int64_t kRateWindowNanoseconds = 10'000'000;
  unsigned sends_prepared_ = 0;    // since the last turn
  std::int64_t window_start_ = 0;  // of the current rate window
  std::int64_t window_receives_ = 0;
  std::int64_t window_receivers_ = 0;  // connections that received in the window
  std::uint32_t window_ = 1;           // the window's number, stamped on its receivers
  std::int64_t timed_waits_ = 0;       // batching waits in the window, and the receives they took
  std::int64_t timed_wait_receives_ = 0;
  unsigned expected_receives_ = 0;  // within kBatchWait, at the last window's pace
  bool seldom_callers_ = false;     // the last window's connections received at most twice each
};

}  // namespace velmorin::callserver
