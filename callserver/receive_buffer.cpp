#include "callserver/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmorin::callserver {

using Status = codec::SourceRead::Status;

codec::SourceRead ReceiveBuffer::Take(std::size_t count) {
  const std::size_t available = filled_ - read_;
  if (count <= available) {
    codec::Bytes out(data_ + read_, count);
    read_ += count;
    return {Status::kOk, out, {}};
  }
  switch (state_) {
    case State::kOpen:
      wanted_end_ = Tell() + count;
      return {Status::kPending, {}, {}};
    case State::kEnded:
      read_ = filled_;
      return {Status::kEnd, {}, {}};
    case State::kFailed:
      read_ = filled_;
      return {Status::kFailed, {}, failure_};
  }
  return {Status::kFailed, {}, failure_};
}

void ReceiveBuffer::Seek(std::uint64_t position) {
  // Positions come from Tell within the current call, so they lie inside the
  // bytes held; clamp anyway so that a faulty caller cannot read outside them.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(position, base_, base_ + filled_);
  read_ = static_cast<std::size_t>(clamped - base_);
}

void ReceiveBuffer::Compact() {
  if (read_ == 0) return;
  if (read_ == filled_) {
    base_ += read_;
    read_ = filled_ = 0;
    if (!lent_) {
      // An idle connection keeps no storage.
      std::vector<std::uint8_t>().swap(own_);
      data_ = nullptr;
    }
    return;
  }
  if (lent_) {
    // Lent bytes are not moved: the view just starts later.
    data_ += read_;
    base_ += read_;
    filled_ -= read_;
    read_ = 0;
    return;
  }
  // Move the unread tail to the front only when that frees a useful amount,
  // so that many small requests in one read are not moved again and again.
  if (read_ < 4096 && read_ < filled_ - read_) return;
  std::memmove(own_.data(), own_.data() + read_, filled_ - read_);
  base_ += read_;
  filled_ -= read_;
  read_ = 0;
  own_.resize(filled_);
  data_ = own_.data();
}

std::uint64_t ReceiveBuffer::Missing() const {
  const std::uint64_t end = base_ + filled_;
  return wanted_end_ > end ? wanted_end_ - end : 0;
}

void ReceiveBuffer::Receive(codec::Bytes bytes) {
  if (bytes.empty()) return;
  if (filled_ == read_ && !lent_) {
    base_ += read_;
    read_ = filled_ = 0;
    own_.clear();
    data_ = bytes.data();
    filled_ = bytes.size();
    lent_ = true;
    return;
  }
  Append(bytes);
}

void ReceiveBuffer::Keep() {
  if (!lent_) return;
  lent_ = false;
  base_ += read_;
  const std::size_t unread = filled_ - read_;
  if (unread == 0) {
    read_ = filled_ = 0;
    data_ = nullptr;
    return;
  }
  own_.assign(data_ + read_, data_ + filled_);
  filled_ = unread;
  read_ = 0;
  data_ = own_.data();
}

void ReceiveBuffer::Append(codec::Bytes bytes) {
  if (bytes.empty()) return;  // nothing arrived: no storage either
  Keep();
  // Growing by the bytes that came; the vector doubles its storage.
  own_.resize(filled_);
  own_.insert(own_.end(), bytes.begin(), bytes.end());
  filled_ += bytes.size();
  data_ = own_.data();
  if (own_.capacity() > kKeptSize && read_ == filled_) Compact();
}

void ReceiveBuffer::MarkEnd() {
  if (state_ == State::kOpen) state_ = State::kEnded;
}

void ReceiveBuffer::MarkFailed(std::string text) {
  if (state_ != State::kOpen) return;
  state_ = State::kFailed;
  failure_ = std::move(text);
}

void ReceiveBuffer::Release() {
  Keep();
  base_ += filled_;
  read_ = filled_ = 0;
  std::vector<std::uint8_t>().swap(own_);
  data_ = nullptr;
}

}  // namespace velmorin::callserver
