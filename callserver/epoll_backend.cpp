#include "callserver/epoll_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmorin::callserver {

namespace {

// The registration of the wake-up eventfd; channels are registered by address.
constexpr std::uint64_t kWakeToken = 0;

// Set in Channel::registered while the socket is in the set.
constexpr std::uint32_t kInSet = 1u << 31;

}  // namespace

std::unique_ptr<EpollBackend> EpollBackend::Make(int wake_fd) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return nullptr;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    ::close(epoll_fd);
    return nullptr;
  }
  return std::unique_ptr<EpollBackend>(new EpollBackend(epoll_fd, wake_fd));
}

EpollBackend::EpollBackend(int epoll_fd, int wake_fd)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd), read_buffer_(kReadSize) {}

EpollBackend::~EpollBackend() { ::close(epoll_fd_); }

std::uint32_t EpollBackend::Interest(const Channel& channel) {
  std::uint32_t interest = 0;
  if (channel.want_receive && !channel.receive_done) interest |= EPOLLIN;
  if (channel.send_waiting) interest |= EPOLLOUT;
  return interest;
}

void EpollBackend::Add(Channel& channel) { Update(channel); }

void EpollBackend::Update(Channel& channel) {
  if (channel.closing) return;
  // A socket that is to be watched for nothing leaves the set: a hang-up
  // would otherwise be reported again and again while it drains.
  const std::uint32_t interest = Interest(channel);
  const std::uint32_t registered = channel.registered;
  if (interest == (registered & ~kInSet)) {
    if (interest != 0 || (registered & kInSet) == 0) return;
  }
  epoll_event event{};
  event.events = interest;
  event.data.ptr = &channel;
  int op;
  if (interest == 0) {
    op = EPOLL_CTL_DEL;
  } else {
    op = (registered & kInSet) != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  }
  if (::epoll_ctl(epoll_fd_, op, channel.fd, &event) == 0) {
    channel.registered = interest == 0 ? 0 : (interest | kInSet);
  } else if (op == EPOLL_CTL_ADD) {
    // Cannot be watched (no memory): the connection is treated as failed.
    channel.receive_done = true;
  }
}

void EpollBackend::SetReceiving(Channel& channel, bool on) {
  channel.want_receive = on;
  Update(channel);
}

std::optional<long> EpollBackend::Send(Channel& channel, std::span<const iovec> iov) {
  channel.message.msg_iov = const_cast<iovec*>(iov.data());
  channel.message.msg_iovlen = iov.size();
  // After a short write the socket is full: wait for room before trying.
  if (channel.send_waiting) return std::nullopt;
  std::size_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  msghdr message{};
  message.msg_iov = channel.message.msg_iov;
  message.msg_iovlen = channel.message.msg_iovlen;
  const ssize_t n = ::sendmsg(channel.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -errno;
  if (n >= 0 && static_cast<std::size_t>(n) == total) return n;
  channel.send_waiting = true;
  Update(channel);
  if (n > 0) return n;
  return std::nullopt;
}

bool EpollBackend::Close(Channel& channel) {
  if (channel.closing) return channel.released;
  channel.closing = true;
  // Closing the last descriptor of the socket removes it from the set.
  ::close(channel.fd);
  channel.released = true;
  return true;
}

void EpollBackend::Readable(Channel& channel, IoEvents& events) {
  if (!channel.want_receive || channel.receive_done) return;
  const ssize_t n = ::recv(channel.fd, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
  if (n > 0) {
    events.Received(channel, codec::Bytes(read_buffer_.data(), static_cast<std::size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  channel.receive_done = true;
  const int error = n == 0 ? 0 : errno;
  Update(channel);
  events.ReceiveEnded(channel, error);
}

void EpollBackend::Writable(Channel& channel, IoEvents& events) {
  if (!channel.send_waiting) return;
  msghdr message{};
  message.msg_iov = channel.message.msg_iov;
  message.msg_iovlen = channel.message.msg_iovlen;
  const ssize_t n = ::sendmsg(channel.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  channel.send_waiting = false;
  Update(channel);
  events.Sent(channel, n < 0 ? -errno : n);
}

void EpollBackend::Turn(IoEvents& events) {
  const int count = ::epoll_wait(epoll_fd_, ready_.data(), kBatch, -1);
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = ready_[i];
    if (event.data.u64 == kWakeToken) {
      std::uint64_t value;
      (void)!::read(wake_fd_, &value, sizeof value);
      events.Woken();
      continue;
    }
    auto& channel = *static_cast<Channel*>(event.data.ptr);
    if (channel.closing) continue;
    // A hang-up or an error shows in the read or the write that follows.
    if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Readable(channel, events);
    if (channel.closing) continue;
    if ((event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) Writable(channel, events);
  }
}

}  // namespace velmorin::callserver
