#include "shared/message_list.h"

#include <bit>
#include <new>
#include <utility>

namespace velmorin::shared {

// Append-only storage in segments of doubling size (16, 32, 64, ...), so that
// an entry never moves and readers of a published prefix need no lock.
class MessageLog {
 public:
  static constexpr std::size_t kFirst = 16;
  static constexpr int kSegments = 58;

  MessageLog() = default;
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;
  ~MessageLog() {
    std::size_t n = size_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) Slot(i)->~Message();
    for (auto& seg : segments_) {
      Message* p = seg.load(std::memory_order_relaxed);
      if (p != nullptr) ::operator delete(p, std::align_val_t{alignof(Message)});
    }
  }

  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  const Message& at(std::size_t index) const { return *Slot(index); }

  // Claims slot `expected` (which must be the current size) and constructs an
  // empty message there; null when another list has claimed it first.
  Message* TryAppend(std::size_t expected) {
    auto [seg, offset] = Locate(expected);
    Message* base = segments_[seg].load(std::memory_order_acquire);
    if (base == nullptr) {
      auto* fresh = static_cast<Message*>(::operator new(
          sizeof(Message) * (kFirst << seg), std::align_val_t{alignof(Message)}));
      if (segments_[seg].compare_exchange_strong(base, fresh, std::memory_order_acq_rel)) {
        base = fresh;
      } else {
        ::operator delete(fresh, std::align_val_t{alignof(Message)});
      }
    }
    // Claim the slot, then build the empty message in it; that cannot fail.
    if (!size_.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel)) {
      return nullptr;
    }
    return new (base + offset) Message();
  }

 private:
  static std::pair<int, std::size_t> Locate(std::size_t index) {
    std::size_t j = index + kFirst;
    int seg = static_cast<int>(std::bit_width(j)) - 5;
    return {seg, j - (kFirst << seg)};
  }
  Message* Slot(std::size_t index) const {
    auto [seg, offset] = Locate(index);
    return segments_[seg].load(std::memory_order_acquire) + offset;
  }

  std::atomic<std::size_t> size_{0};
  std::array<std::atomic<Message*>, kSegments> segments_{};
};

MessageList::MessageList(std::initializer_list<Message> messages) {
  for (const Message& m : messages) push_back(m);
}

const Message& MessageList::operator[](std::size_t index) const { return log_->at(index); }

Message* MessageList::Append() {
  if (log_ != nullptr) {
    if (Message* slot = log_->TryAppend(count_)) {
      ++count_;
      return slot;
    }
  }
  // No log yet, or the log has moved on past this list: take a log of our own
  // holding a copy of the entries this list sees.
  auto own = std::make_shared<MessageLog>();
  for (std::size_t i = 0; i < count_; ++i) *own->TryAppend(i) = log_->at(i);
  Message* slot = own->TryAppend(count_);
  log_ = std::move(own);
  ++count_;
  return slot;
}

void MessageList::push_back(Message message) {
  // The slot is claimed first, so a failure to allocate leaves the list as it was.
  *Append() = std::move(message);
}

Message& MessageList::emplace_back() { return *Append(); }

void MessageList::clear() {
  log_.reset();
  count_ = 0;
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.count_ != b.count_) return false;
  for (std::size_t i = 0; i < a.count_; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace velmorin::shared
