#include "codec/buffered_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmorin::codec {

using Status = SourceRead::Status;

namespace {

// Read bytes in front of at least this many are dropped at once.
constexpr std::size_t kMoveSize = 4096;

}  // namespace

SourceRead BufferedSource::Take(std::size_t count) {
  if (filled_ - read_ < count && state_ == State::kOpen) Fill(count - (filled_ - read_));
  if (count <= filled_ - read_) {
    Bytes out(data_ + read_, count);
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

void BufferedSource::Seek(std::uint64_t position) {
  // Positions come from Tell within the current call, so they lie inside the
  // bytes held; clamp anyway so that a faulty caller cannot read outside them.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(position, base_, base_ + filled_);
  read_ = static_cast<std::size_t>(clamped - base_);
}

void BufferedSource::Compact() {
  replaced_.clear();
  if (read_ == 0) return;
  if (lent_) {
    // Lent bytes are not moved: the view just starts later.
    base_ += read_;
    data_ += read_;
    filled_ -= read_;
    read_ = 0;
    return;
  }
  if (read_ == filled_) {
    base_ += read_;
    read_ = filled_ = 0;
    if (own_.size > kept_capacity_) {
      own_ = {};
      data_ = nullptr;
    }
    return;
  }
  // The unread tail moves to the front only when that frees a useful
  // amount, so that many small messages in one read are not moved again and
  // again.
  if (read_ < kMoveSize && read_ < filled_ - read_) return;
  std::memmove(own_.data(), own_.data() + read_, filled_ - read_);
  base_ += read_;
  filled_ -= read_;
  read_ = 0;
}

std::uint64_t BufferedSource::Missing() const {
  const std::uint64_t end = base_ + filled_;
  return wanted_end_ > end ? wanted_end_ - end : 0;
}

BufferedSource::Storage BufferedSource::Allocate(std::size_t size) {
  return {std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
}

void BufferedSource::Reserve(std::size_t size) {
  if (!lent_ && own_.size >= size) return;
  Storage bigger = Allocate(std::max(size, lent_ ? size : own_.size * 2));
  // The bytes before read_ stay too, as positions within this call may
  // still be sought back to.
  if (filled_ > 0) std::memcpy(bigger.data(), data_, filled_);
  if (!lent_ && own_.size > 0) replaced_.push_back(std::move(own_));
  own_ = std::move(bigger);
  data_ = own_.data();
  lent_ = false;
}

void BufferedSource::Lend(Bytes bytes) {
  if (bytes.empty()) return;
  if (filled_ == read_ && !lent_) {
    base_ += read_;
    read_ = filled_ = 0;
    data_ = bytes.data();
    filled_ = bytes.size();
    lent_ = true;
    return;
  }
  Append(bytes);
}

void BufferedSource::Keep() {
  if (!lent_) return;
  const std::uint8_t* unread_begin = data_ + read_;
  const std::size_t unread = filled_ - read_;
  base_ += read_;
  read_ = filled_ = 0;
  lent_ = false;
  // Nothing unread was in own_ while bytes were lent, so its contents go.
  if (own_.size < unread) own_ = Allocate(unread);
  if (unread > 0) std::memcpy(own_.data(), unread_begin, unread);
  filled_ = unread;
  data_ = own_.size == 0 ? nullptr : own_.data();
}

void BufferedSource::Append(Bytes bytes) {
  if (bytes.empty()) return;  // nothing arrived: no storage either
  std::span<std::uint8_t> room = Room(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<std::uint8_t> BufferedSource::Room(std::size_t count) {
  Reserve(filled_ + count);
  return {own_.data() + filled_, own_.size - filled_};
}

void BufferedSource::Commit(std::size_t count) { filled_ += std::min(count, own_.size - filled_); }

void BufferedSource::MarkEnd() {
  if (state_ == State::kOpen) state_ = State::kEnded;
}

void BufferedSource::MarkFailed(std::string text) {
  if (state_ != State::kOpen) return;
  state_ = State::kFailed;
  failure_ = std::move(text);
}

void BufferedSource::Release() {
  base_ += filled_;
  read_ = filled_ = 0;
  lent_ = false;
  data_ = nullptr;
  replaced_.clear();
  own_ = {};
}

}  // namespace velmorin::codec
