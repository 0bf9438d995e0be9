// The kernel interface under a connection loop: how a loop learns that bytes
// arrived, that a send finished, or that another thread woke it; and how it
// asks for a socket to be read, written and closed.
//
// Two back ends implement it:
// - io_uring: one ring per loop (single issuer, task work deferred to the
//   wait, or cooperative task work, or no flags, whichever the kernel takes);
//   one receive in flight per socket into a ring of provided buffers, armed
//   again after each completion; at most one send in flight per socket;
//   everything prepared in a turn goes to the kernel in the one
//   submit-and-wait that starts the next turn.
// - epoll: level-triggered, each socket registered once; one read per
//   readiness into the loop's own buffer; a send is written at once, and
//   write readiness is asked for only after a short write.
//
// Which one a process uses is decided once, by ProbeIoBackend(): it sets up
// a ring, submits a no-op and waits for it, and registers a buffer ring. When
// any step fails (a seccomp profile or a sysctl that refuses io_uring with
// EPERM, an old kernel with ENOSYS or EINVAL, or any other refusal) the
// process uses epoll. The choice is not printed.
//
// Threads: a back end belongs to the loop thread that made it, except
// wake_fd(), which any thread may write to.
//
// Channels: a Channel is the back end's record of one socket, owned by the
// connection, which must keep it (and the iovecs of a send in flight) where
// it is until the back end reports it released.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codec/byte_io.h"

namespace velmorin::callserver {

enum class IoBackendKind : std::uint8_t { kIoUring, kEpoll };

// The process's back end: io_uring when the probe succeeds, else epoll. The
// probe runs once; later calls give its answer.
IoBackendKind ProbeIoBackend();

// One socket as a back end sees it.
struct alignas(16) Channel {
  int fd = -1;
  void* owner = nullptr;             // the connection, for the loop
  bool want_receive = true;          // the owner wants bytes
  bool receive_done = false;         // the stream ended or failed: nothing more comes
  bool receive_armed = false;        // a receive is registered with the kernel
  bool cancelling = false;           // its cancellation has been asked for
  bool send_waiting = false;         // a send waits for the kernel (in flight, or for readiness)
  bool closing = false;              // the socket has been closed
  bool released = false;             // the back end holds nothing of it any more
  std::uint32_t registered = 0;      // what the back end has asked the kernel to watch
  std::size_t slot = 0;              // the owner's place in its loop
  std::uint32_t receive_window = 0;  // the back end's last period in which bytes came
  msghdr message{};                  // the send in flight
};

// What a back end reports to its loop, during Turn().
class IoEvents {
 public:
  virtual ~IoEvents() = default;
  // Bytes arrived on `channel`; they are valid during the call only.
  virtual void Received(Channel& channel, codec::Bytes bytes) = 0;
  // The stream ended (`error` 0) or reading failed (`error` an errno value);
  // nothing more is received on `channel`.
  virtual void ReceiveEnded(Channel& channel, int error) = 0;
  // A send that Send() left waiting has finished: bytes written, or a
  // negated errno value.
  virtual void Sent(Channel& channel, long result) = 0;
  // The back end no longer holds anything of a closed channel.
  virtual void Released(Channel& channel) = 0;
  // Somebody wrote to wake_fd().
  virtual void Woken() = 0;
};

class IoBackend {
 public:
  virtual ~IoBackend() = default;

  // Makes the back end of `kind` for the calling thread, woken through
  // `wake_fd` (an eventfd). Null when the kernel refuses it.
  static std::unique_ptr<IoBackend> Make(IoBackendKind kind, int wake_fd);

  virtual IoBackendKind kind() const = 0;

  // Starts serving `channel` (its fd set, want_receive as wished).
  virtual void Add(Channel& channel) = 0;
  // The owner wants bytes, or wants no more for now.
  virtual void SetReceiving(Channel& channel, bool on) = 0;
  // Sends `iov` (which stays valid and unchanged until the send has
  // finished). Returns the result when it is known at once (bytes written or
  // a negated errno value); otherwise nothing, and Sent reports it later.
  virtual std::optional<long> Send(Channel& channel, std::span<const iovec> iov) = 0;
  // Closes the socket. True when the channel is released at once; otherwise
  // Released reports it later.
  virtual bool Close(Channel& channel) = 0;

  // One turn: hands prepared work to the kernel, waits until at least one
  // event has come, and reports every event that has.
  virtual void Turn(IoEvents& events) = 0;
};

}  // namespace velmorin::callserver
