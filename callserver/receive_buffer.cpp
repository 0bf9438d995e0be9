#include "callserver/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmorin::callserver {

using Status = codec::SourceRead::Status;

codec::SourceRead ReceiveBuffer::Take(std::size_t count) {
  const std::size_t available = filled_ - read_;
  if (count <= available) {
    codec::Bytes out(data_.data() + read_, count);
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
    // An idle connection does not keep the storage of a large message.
    if (data_.capacity() > 2 * kLargeRead) {
      std::vector<std::uint8_t>().swap(data_);
    }
    return;
  }
  // Move the unread tail to the front only when that frees a useful amount,
  // so that many small requests in one read are not moved again and again.
  if (read_ < kReadSize && read_ < filled_ - read_) return;
  std::memmove(data_.data(), data_.data() + read_, filled_ - read_);
  base_ += read_;
  filled_ -= read_;
  read_ = 0;
}

void ReceiveBuffer::ReleaseIfEmpty() {
  if (read_ != filled_) return;
  base_ += read_;
  read_ = filled_ = 0;
  std::vector<std::uint8_t>().swap(data_);
}

std::uint64_t ReceiveBuffer::Missing() const {
  const std::uint64_t end = base_ + filled_;
  return wanted_end_ > end ? wanted_end_ - end : 0;
}

std::span<std::uint8_t> ReceiveBuffer::PrepareRead() {
  const std::uint64_t missing = Missing();
  const std::size_t size =
      missing > kReadSize ? static_cast<std::size_t>(std::min<std::uint64_t>(missing, kLargeRead))
                          : kReadSize;
  if (data_.size() < filled_ + size) data_.resize(filled_ + size);
  return {data_.data() + filled_, size};
}

void ReceiveBuffer::CommitRead(std::size_t count) {
  filled_ += std::min(count, data_.size() - filled_);
}

void ReceiveBuffer::Append(codec::Bytes bytes) {
  if (bytes.empty()) return;  // nothing arrived (the stream ended): no storage either
  if (data_.size() < filled_ + bytes.size()) data_.resize(filled_ + bytes.size());
  std::memcpy(data_.data() + filled_, bytes.data(), bytes.size());
  filled_ += bytes.size();
}

void ReceiveBuffer::MarkEnd() {
  if (state_ == State::kOpen) state_ = State::kEnded;
}

void ReceiveBuffer::MarkFailed(std::string text) {
  if (state_ != State::kOpen) return;
  state_ = State::kFailed;
  failure_ = std::move(text);
}

}  // namespace velmorin::callserver
