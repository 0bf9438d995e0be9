#include "callserver/uring_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velmorin::callserver {

namespace {

// What a completion is for: the low bits of its user data. Channels are
// aligned to 16 bytes, so their addresses leave these bits free.
constexpr std::uint64_t kReceive = 1;
constexpr std::uint64_t kSend = 2;
constexpr std::uint64_t kTagMask = 15;
// User data without a channel.
constexpr std::uint64_t kIgnored = 0;  // cancellations
constexpr std::uint64_t kWake = 4;     // the read of the wake-up eventfd

std::uint64_t Tagged(Channel& channel, std::uint64_t tag) {
  return reinterpret_cast<std::uintptr_t>(&channel) | tag;
}

// A ring with the flags that suit one thread best, then the ones an older
// kernel takes.
int MakeRing(unsigned entries, io_uring& ring) {
  const unsigned choices[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                              IORING_SETUP_COOP_TASKRUN, 0};
  int result = -EINVAL;
  for (unsigned flags : choices) {
    io_uring_params params{};
    params.flags = flags;
    result = io_uring_queue_init_params(entries, &ring, &params);
    if (result != -EINVAL) return result;
  }
  return result;
}

}  // namespace

std::unique_ptr<UringBackend> UringBackend::Make(int wake_fd) {
  std::unique_ptr<UringBackend> backend(new UringBackend());
  if (!backend->Setup(wake_fd)) return nullptr;
  return backend;
}

bool UringBackend::Setup(int wake_fd) {
  if (int r = MakeRing(kEntries, ring_); r < 0) {
    errno = -r;
    return false;
  }
  ring_made_ = true;

  // A no-op, submitted and waited for.
  io_uring_sqe* nop = io_uring_get_sqe(&ring_);
  io_uring_prep_nop(nop);
  io_uring_sqe_set_data64(nop, kIgnored);
  if (int r = io_uring_submit_and_wait(&ring_, 1); r < 0) {
    errno = -r;
    return false;
  }
  io_uring_cqe* cqe = nullptr;
  if (int r = io_uring_peek_cqe(&ring_, &cqe); r < 0 || cqe == nullptr) {
    errno = r < 0 ? -r : EINVAL;
    return false;
  }
  if (cqe->res < 0) {
    errno = -cqe->res;
    return false;
  }
  io_uring_cqe_seen(&ring_, cqe);

  // The ring of provided buffers, set up by hand: its entries live in
  // page-aligned memory of our own that the kernel is told about.
  const std::size_t ring_bytes = kBuffers * sizeof(io_uring_buf);
  void* memory =
      ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (memory == MAP_FAILED) return false;
  buffer_ring_ = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_ring_init(buffer_ring_);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
  registration.ring_entries = kBuffers;
  registration.bgid = kGroup;
  if (int r = io_uring_register_buf_ring(&ring_, &registration, 0); r < 0) {
    errno = -r;
    return false;
  }
  buffer_ring_registered_ = true;
  buffers_.resize(std::size_t{kBuffers} * kBufferSize);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(buffer_ring_, buffers_.data() + std::size_t{i} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffer_ring_, kBuffers);

  wake_fd_ = wake_fd;
  if (wake_fd_ >= 0) ArmWake();
  return true;
}

UringBackend::~UringBackend() {
  if (buffer_ring_registered_) io_uring_unregister_buf_ring(&ring_, kGroup);
  if (ring_made_) io_uring_queue_exit(&ring_);
  if (buffer_ring_ != nullptr) ::munmap(buffer_ring_, kBuffers * sizeof(io_uring_buf));
}

io_uring_sqe* UringBackend::NextEntry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    // The submission queue is full: hand it to the kernel now.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringBackend::ArmWake() {
  io_uring_sqe* sqe = NextEntry();
  io_uring_prep_read(sqe, wake_fd_, &wake_value_, sizeof wake_value_, 0);
  io_uring_sqe_set_data64(sqe, kWake);
}

void UringBackend::ArmReceive(Channel& channel) {
  io_uring_sqe* sqe = NextEntry();
  // One receive at a time, armed again after each completion, rather than a
  // multishot one: on the kernels we run on, a multishot receive that has
  // delivered bytes can miss the peer's reset that follows, and its
  // connection then waits for ever. The extra entry per receive costs no
  // system call, since a turn submits everything in one.
  io_uring_prep_recv(sqe, channel.fd, nullptr, kBufferSize, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kGroup;
  io_uring_sqe_set_data64(sqe, Tagged(channel, kReceive));
  channel.receive_armed = true;
}

void UringBackend::Cancel(Channel& channel, std::uint64_t operation) {
  io_uring_sqe* sqe = NextEntry();
  io_uring_prep_cancel64(sqe, Tagged(channel, operation), 0);
  io_uring_sqe_set_data64(sqe, kIgnored);
}

void UringBackend::Add(Channel& channel) {
  if (channel.want_receive) ArmReceive(channel);
}

void UringBackend::SetReceiving(Channel& channel, bool on) {
  channel.want_receive = on;
  if (channel.closing || channel.receive_done) return;
  if (on && !channel.receive_armed) {
    ArmReceive(channel);
  } else if (!on && channel.receive_armed && !channel.cancelling) {
    channel.cancelling = true;
    Cancel(channel, kReceive);
  }
}

std::optional<long> UringBackend::Send(Channel& channel, std::span<const iovec> iov) {
  channel.message = msghdr{};
  channel.message.msg_iov = const_cast<iovec*>(iov.data());
  channel.message.msg_iovlen = iov.size();
  io_uring_sqe* sqe = NextEntry();
  // One piece (a reply of a few bytes, most often) goes as a plain send,
  // which the kernel prepares with less work than a message.
  if (iov.size() == 1) {
    io_uring_prep_send(sqe, channel.fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
  } else {
    io_uring_prep_sendmsg(sqe, channel.fd, &channel.message, MSG_NOSIGNAL);
  }
  io_uring_sqe_set_data64(sqe, Tagged(channel, kSend));
  channel.send_waiting = true;
  ++sends_prepared_;
  return std::nullopt;
}

bool UringBackend::Close(Channel& channel) {
  if (channel.closing) return channel.released;
  channel.closing = true;
  if (channel.receive_armed && !channel.cancelling) {
    channel.cancelling = true;
    Cancel(channel, kReceive);
  }
  if (channel.send_waiting) Cancel(channel, kSend);
  // The ring keeps its own reference to the socket while an operation on it
  // is in flight; the connection ends for the peer once the last one ends.
  ::close(channel.fd);
  channel.released = !channel.receive_armed && !channel.send_waiting;
  return channel.released;
}

void UringBackend::GiveBack(std::uint16_t buffer) {
  io_uring_buf_ring_add(buffer_ring_, buffers_.data() + std::size_t{buffer} * kBufferSize,
                        kBufferSize, buffer, io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

void UringBackend::ReleaseIfIdle(Channel& channel, IoEvents& events) {
  if (channel.closing && !channel.released && !channel.receive_armed && !channel.send_waiting) {
    channel.released = true;
    events.Released(channel);
  }
}

void UringBackend::ReceiveDone(Channel& channel, const Completion& cqe, IoEvents& events) {
  // A single-shot receive: its completion ends it, and a cancellation asked
  // for has nothing left to cancel.
  channel.receive_armed = false;
  channel.cancelling = false;
  const bool holds_buffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  const auto buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
  if (cqe.res > 0) {
    ++window_receives_;
    if (channel.receive_window != window_) {
      channel.receive_window = window_;
      ++window_receivers_;
    }
    if (holds_buffer && !channel.closing && !channel.receive_done) {
      events.Received(channel, codec::Bytes(buffers_.data() + std::size_t{buffer} * kBufferSize,
                                            static_cast<std::size_t>(cqe.res)));
    }
  } else if (cqe.res == 0 || (cqe.res != -ENOBUFS && cqe.res != -ECANCELED)) {
    const bool report = !channel.closing && !channel.receive_done;
    channel.receive_done = true;
    if (report) events.ReceiveEnded(channel, cqe.res == 0 ? 0 : -cqe.res);
  }
  // A completion that names a buffer hands it back to us whatever its
  // result: some kernels take one for a receive that then ends or fails.
  if (holds_buffer) GiveBack(buffer);
  if (!channel.closing && !channel.receive_done && channel.want_receive) ArmReceive(channel);
  ReleaseIfIdle(channel, events);
}

void UringBackend::Complete(const Completion& cqe, IoEvents& events) {
  const std::uint64_t data = cqe.user_data;
  if (data == kIgnored) return;
  if (data == kWake) {
    ArmWake();
    events.Woken();
    return;
  }
  auto& channel = *reinterpret_cast<Channel*>(data & ~kTagMask);
  if ((data & kTagMask) == kReceive) {
    ReceiveDone(channel, cqe, events);
    return;
  }
  channel.send_waiting = false;
  events.Sent(channel, cqe.res);
  ReleaseIfIdle(channel, events);
}

void UringBackend::UpdateRate() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  const std::int64_t now = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  const std::int64_t elapsed = now - window_start_;
  if (elapsed < kRateWindowNanoseconds) return;
  // Receives expected within one batching wait, at the last window's pace,
  // and at most half as many as the connections that sent anything: peers
  // that wait for an answer before they send again cannot fill a wait for
  // more, and a lone connection is never held back. None either when the
  // batching waits of the window took a single receive each, on average: the
  // peers were then waiting for our answers, and each wait only held a call
  // back.
  const bool waits_paid = timed_waits_ == 0 || timed_wait_receives_ * 2 >= timed_waits_ * 3;
  expected_receives_ = !waits_paid ? 0
                                   : static_cast<unsigned>(std::min<std::int64_t>(
                                         {kMostAwaited, window_receivers_ / 2,
                                          window_receives_ * kBatchWaitNanoseconds / elapsed}));
  seldom_callers_ = window_receives_ <= 2 * window_receivers_;
  window_start_ = now;
  window_receives_ = 0;
  window_receivers_ = 0;
  ++window_;
  timed_waits_ = 0;
  timed_wait_receives_ = 0;
}

void UringBackend::Turn(IoEvents& events) {
  UpdateRate();
  // The sends prepared since the last turn mostly complete inside the submit;
  // waiting for them and for what comes next saves a second system call.
  const unsigned sends = sends_prepared_;
  sends_prepared_ = 0;
  unsigned awaited = 1;
  if (expected_receives_ >= 1) {
    awaited = std::max(awaited, std::min(kMostAwaited, sends + expected_receives_));
    // Callers that call seldom are not waiting for the answers of this
    // turn: a wait for as many completions as the last turn had holds none
    // of them back.
    if (seldom_callers_) awaited = std::max(awaited, std::clamp(last_batch_, 1u, kMostAwaited));
  }
  const bool batching = expected_receives_ >= 1 && awaited > 1;
  const std::int64_t receives_before = window_receives_;
  int r;
  if (awaited > 1) {
    __kernel_timespec wait{0, kBatchWaitNanoseconds};
    io_uring_cqe* first = nullptr;
    r = io_uring_submit_and_wait_timeout(&ring_, &first, awaited, &wait, nullptr);
  } else {
    r = io_uring_submit_and_wait(&ring_, 1);
  }
  (void)r;  // EINTR, the wait's end, or a busy completion queue: the completions below tell
  constexpr unsigned kBatch = 256;
  io_uring_cqe* seen[kBatch];
  Completion batch[kBatch];
  last_batch_ = 0;
  for (;;) {
    const unsigned count = io_uring_peek_batch_cqe(&ring_, seen, kBatch);
    if (count == 0) break;
    // Copied out first, so that handling them may queue new work freely.
    for (unsigned i = 0; i < count; ++i) {
      batch[i] = {seen[i]->user_data, seen[i]->res, seen[i]->flags};
    }
    io_uring_cq_advance(&ring_, count);
    last_batch_ += count;
    for (unsigned i = 0; i < count; ++i) Complete(batch[i], events);
    if (count < kBatch) break;
  }
  // A wait that ended with nothing: traffic has stopped, and the next wait is
  // for a single completion again, so that an idle loop sleeps.
  if (last_batch_ == 0) expected_receives_ = 0;
  if (batching) {
    ++timed_waits_;
    timed_wait_receives_ += window_receives_ - receives_before;
  }
}

}  // namespace velmorin::callserver
