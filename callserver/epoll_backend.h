// The epoll back end of a connection loop (see io_backend.h): sockets
// registered once, level-triggered; one read per readiness into the loop's
// buffer; sends written at once, write readiness asked for only after a
// short write.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <memory>
#include <vector>

#include "callserver/io_backend.h"

namespace velmorin::callserver {

class EpollBackend final : public IoBackend {
 public:
  // Null when epoll cannot be set up.
  static std::unique_ptr<EpollBackend> Make(int wake_fd);
  ~EpollBackend() override;

  IoBackendKind kind() const override { return IoBackendKind::kEpoll; }
  void Add(Channel& channel) override;
  void SetReceiving(Channel& channel, bool on) override;
  std::optional<long> Send(Channel& channel, std::span<const iovec> iov) override;
  bool Close(Channel& channel) override;
  void Turn(IoEvents& events) override;

 private:
  EpollBackend(int epoll_fd, int wake_fd);
  // The events `channel` needs now.
  static std::uint32_t Interest(const Channel& channel);
  void Update(Channel& channel);
  void Readable(Channel& channel, IoEvents& events);
  void Writable(Channel& channel, IoEvents& events);

  static constexpr std::size_t kReadSize = 64 * 1024;
  static constexpr int kBatch = 128;

  int epoll_fd_;
  int wake_fd_;
  std::vector<std::uint8_t> read_buffer_;  // one read's bytes, lent to the connection
  std::array<epoll_event, kBatch> ready_{};
};

}  // namespace velmorin::callserver
