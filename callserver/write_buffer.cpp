/*
 * Keeps pending output as an ordered list of runs, each either borrowed memory or a stretch of
 * copied_, with pending_size_ equal to the sum of the run sizes. Writes append runs, Consumed
 * trims them from the front, Written clears them all, and Failed drops them and makes later writes
 * fail. Storage is taken from the spares at the first append and handed back by ReleaseIfEmpty.
 */
#include "callserver/write_buffer.h"

#include <utility>

namespace velmorin::callserver {

void WriteBuffer::TakeStorage() {
  // A runs_ without capacity holds no run, so nothing pending can be overwritten by the moves
  // below.
  if (spares_ == nullptr || runs_.capacity() != 0 || spares_->kept_.empty()) return;
  Spares::Storage& spare = spares_->kept_.back();
  copied_ = std::move(spare.copied);
  runs_ = std::move(spare.runs);
  spares_->kept_.pop_back();
}

void WriteBuffer::Copy(codec::Bytes bytes) {
  if (bytes.empty()) return;
  TakeStorage();
  // An offset is kept, not a pointer, because the insert may move copied_ to new memory.
  const std::size_t offset = copied_.size();
  copied_.insert(copied_.end(), bytes.begin(), bytes.end());
  // Bytes that follow copied bytes extend their run.
  if (!runs_.empty() && runs_.back().borrowed == nullptr &&
      runs_.back().offset + runs_.back().size == offset) {
    // A run at offset 0 of size 10 followed by 5 more bytes becomes size 15; a borrowed run in
    // between forces a new run, which keeps the order.
    runs_.back().size += bytes.size();
  } else {
    runs_.push_back({nullptr, offset, bytes.size()});
  }
  pending_size_ += bytes.size();
}

Error WriteBuffer::Write(codec::Bytes bytes) {
  if (failure_) return failure_;
  Copy(bytes);
  return {};
}

Error WriteBuffer::WritePieces(std::span<const codec::Piece> pieces) {
  if (failure_) return failure_;
  for (const codec::Piece& piece : pieces) {
    if (piece.borrowed && piece.bytes.size() >= kMinBorrowed) {
      TakeStorage();
      runs_.push_back({piece.bytes.data(), 0, piece.bytes.size()});
      pending_size_ += piece.bytes.size();
    } else {
      Copy(piece.bytes);
    }
  }
  return {};
}

std::vector<std::uint8_t> WriteBuffer::Joined() const {
  std::vector<std::uint8_t> all;
  all.reserve(pending_size_);
  ForEachRun([&all](codec::Bytes run) { all.insert(all.end(), run.begin(), run.end()); });
  return all;
}

void WriteBuffer::Written() {
  copied_.clear();
  runs_.clear();
  pending_size_ = 0;
  // Do not keep the storage of an exceptionally long message.
  if (copied_.capacity() > kFlushSize) std::vector<std::uint8_t>().swap(copied_);
  if (runs_.capacity() > 64) std::vector<Run>().swap(runs_);
}

void WriteBuffer::ReleaseIfEmpty() {
  if (pending_size_ != 0) return;
  if (spares_ != nullptr && runs_.capacity() != 0 && spares_->kept_.size() < Spares::kMaxSpare &&
      copied_.capacity() <= kFlushSize) {
    copied_.clear();
    runs_.clear();
    spares_->kept_.push_back({std::move(copied_), std::move(runs_)});
    copied_ = {};
    runs_ = {};
    return;
  }
  std::vector<std::uint8_t>().swap(copied_);
  std::vector<Run>().swap(runs_);
}

void WriteBuffer::Consumed(std::size_t count) {
  if (count >= pending_size_) {
    Written();
    return;
  }
  std::size_t drop = 0;  // whole runs written
  // With runs of 100 and 300 bytes and a count of 150, the first is dropped and the second loses
  // 50, leaving 250. The index stays in range because count is less than pending_size_ throughout.
  while (count > 0 && count >= runs_[drop].size) {
    count -= runs_[drop].size;
    pending_size_ -= runs_[drop].size;
    ++drop;
  }
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(drop));
  if (count > 0) {
    Run& first = runs_.front();
    if (first.borrowed != nullptr) {
      first.borrowed += count;
    } else {
      // The written bytes stay in copied_, so the offsets of later runs remain right.
      first.offset += count;
    }
    first.size -= count;
    pending_size_ -= count;
  }
}

void WriteBuffer::Failed(Error error) {
  std::vector<std::uint8_t>().swap(copied_);
  std::vector<Run>().swap(runs_);
  pending_size_ = 0;
  if (!failure_) failure_ = std::move(error);
}

}  // namespace velmorin::callserver
