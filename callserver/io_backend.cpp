#include "callserver/io_backend.h"

#include "callserver/epoll_backend.h"
#include "callserver/uring_backend.h"

namespace velmorin::callserver {

IoBackendKind ProbeIoBackend() {
  // A ring set up, a no-op submitted and waited for, a buffer ring
  // registered: everything the io_uring back end needs of the kernel. Any
  // refusal means epoll.
  static const IoBackendKind kind =
      UringBackend::Make(-1) ? IoBackendKind::kIoUring : IoBackendKind::kEpoll;
  return kind;
}

std::unique_ptr<IoBackend> IoBackend::Make(IoBackendKind kind, int wake_fd) {
  if (kind == IoBackendKind::kIoUring) {
    if (auto uring = UringBackend::Make(wake_fd)) return uring;
  }
  return EpollBackend::Make(wake_fd);
}

}  // namespace velmorin::callserver
