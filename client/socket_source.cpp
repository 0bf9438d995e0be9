#include "client/socket_source.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmorin::client {

using codec::SourceRead;

SourceRead SocketSource::Take(std::size_t count) {
  if (filled_ - read_ < count) Fill(count);
  if (filled_ - read_ < count) {
    if (state_ == State::kFailed) return {SourceRead::Status::kFailed, {}, failure_};
    return {SourceRead::Status::kEnd, {}, {}};
  }
  codec::Bytes out(data_.data() + read_, count);
  read_ += count;
  return {SourceRead::Status::kOk, out, {}};
}

void SocketSource::Seek(std::uint64_t position) {
  // Positions before base_ were dropped by Compact, which happens only
  // between decoder calls; a decoder seeks within its own call.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(position, base_, base_ + filled_);
  read_ = static_cast<std::size_t>(clamped - base_);
}

void SocketSource::Fill(std::size_t count) {
  while (filled_ - read_ < count && state_ == State::kOpen) {
    const std::size_t missing = count - (filled_ - read_);
    if (data_.size() - filled_ < missing) {
      // Grow into new storage; views into the old one stay valid until
      // Compact. Doubling keeps the storage kept for one call within about
      // twice the largest, and the copying linear in the bytes received.
      std::vector<std::uint8_t> bigger(
          std::max(data_.size() * 2, filled_ + std::max(missing, kReadSize)));
      std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(filled_),
                bigger.begin());
      replaced_.push_back(std::move(data_));
      data_ = std::move(bigger);
    }
    const ssize_t n = ::recv(fd_, data_.data() + filled_, data_.size() - filled_, 0);
    if (n > 0) {
      filled_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      state_ = State::kEnded;
    } else if (errno != EINTR) {
      // EINVAL/ENOTCONN after our own shutdown count as an end.
      if (errno == ENOTCONN || errno == EBADF || errno == EINVAL) {
        state_ = State::kEnded;
      } else {
        state_ = State::kFailed;
        failure_ = std::system_category().message(errno);
      }
    }
  }
}

void SocketSource::Compact() {
  replaced_.clear();
  if (read_ == 0) return;
  std::copy(data_.begin() + static_cast<std::ptrdiff_t>(read_),
            data_.begin() + static_cast<std::ptrdiff_t>(filled_), data_.begin());
  base_ += read_;
  filled_ -= read_;
  read_ = 0;
  // Give back the storage of a long reply once it has been read.
  if (data_.size() > 4 * kReadSize && filled_ < kReadSize) {
    std::vector<std::uint8_t> smaller(data_.begin(),
                                      data_.begin() + static_cast<std::ptrdiff_t>(filled_));
    smaller.resize(kReadSize);
    data_ = std::move(smaller);
  }
}

}  // namespace velmorin::client
