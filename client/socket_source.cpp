/*
 * Fills the inherited buffer by blocking in recv until enough bytes are there or the stream is
 * over.
 */
#include "client/socket_source.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velmorin::client {

void SocketSource::Fill(std::size_t count) {
  // Fixed before the loop, because buffered() grows with each Commit. An interrupted recv (EINTR)
  // changes nothing and is simply tried again.
  const std::size_t wanted = buffered() + count;
  while (buffered() < wanted && !closed()) {
    const std::span<std::uint8_t> room = Room(std::max(wanted - buffered(), kReadSize));
    const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n > 0) {
      Commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      MarkEnd();
    } else if (errno != EINTR) {
      // EINVAL/ENOTCONN after our own shutdown count as an end.
      if (errno == ENOTCONN || errno == EBADF || errno == EINVAL) {
        MarkEnd();
      } else {
        MarkFailed(std::system_category().message(errno));
      }
    }
  }
}

}  // namespace velmorin::client
