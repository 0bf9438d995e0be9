#include "shared/message_list.h"

#include <array>
#include <atomic>
#include <bit>
#include <new>
#include <utility>

#include "codec/text_record_element.h"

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
      if (p != nullptr) ::operator delete (p, std::align_val_t{alignof(Message)});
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
      auto* fresh = static_cast<Message*>(
          ::operator new (sizeof(Message) * (kFirst << seg), std::align_val_t{alignof(Message)}));
      if (segments_[seg].compare_exchange_strong(base, fresh, std::memory_order_acq_rel)) {
        base = fresh;
      } else {
        ::operator delete (fresh, std::align_val_t{alignof(Message)});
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
    int seg = static_cast<int>(std::bit_width(j) - std::bit_width(kFirst));
    return {seg, j - (kFirst << seg)};
  }
  Message* Slot(std::size_t index) const {
    auto [seg, offset] = Locate(index);
    return segments_[seg].load(std::memory_order_acquire) + offset;
  }

  std::atomic<std::size_t> size_{0};
  std::array<std::atomic<Message*>, kSegments> segments_{};
};

namespace {

const codec::TypeInfo& MessageType() { return codec::TypeOf<Message>(); }

}  // namespace

MessageList::MessageList(std::initializer_list<Message> messages) {
  for (const Message& m : messages) push_back(m);
}

std::vector<std::uint8_t> MessageList::Encode(const Message& message) {
  std::vector<std::uint8_t> bytes;
  codec::AppendTextRecordElement(MessageType(), &message, bytes);
  return bytes;
}

Message MessageList::operator[](std::size_t index) const {
  if (values_ != nullptr) return values_->at(index);
  const std::uint64_t start = encoded_->Start(index);
  const std::uint64_t end = encoded_->End(index);
  // An element lies in one run unless it crosses the end of a segment.
  std::vector<std::uint8_t> joined;
  ElementLog::Bytes bytes;
  encoded_->ForEachRun(start, end, [&](ElementLog::Bytes run) {
    if (bytes.empty() && joined.empty()) {
      bytes = run;
      return;
    }
    if (joined.empty()) joined.assign(bytes.begin(), bytes.end());
    joined.insert(joined.end(), run.begin(), run.end());
  });
  if (!joined.empty()) bytes = ElementLog::Bytes(joined.data(), joined.size());
  Message message;
  // The bytes were made by Encode, so they always read back.
  (void)codec::ReadTextRecordElement(MessageType(), bytes, &message);
  return message;
}

const Message* MessageList::ElementAddress(std::size_t index) const {
  if (values_ != nullptr) return &values_->at(index);
  thread_local Message copy;
  copy = (*this)[index];
  return &copy;
}

void MessageList::push_back(const Message& message) {
  if (values_ != nullptr) {
    // The slot is claimed first, so a failure to allocate leaves the list as it was.
    *AppendValue() = message;
    return;
  }
  const std::vector<std::uint8_t> element = Encode(message);
  AppendEncoded(element);
}

void MessageList::AppendEncoded(std::span<const std::uint8_t> element) {
  if (values_ != nullptr) {
    Message message;
    (void)codec::ReadTextRecordElement(MessageType(), element, &message);
    *AppendValue() = std::move(message);
    return;
  }
  if (encoded_ != nullptr && encoded_->TryAppend(count_, encoded_bytes_, element)) {
    ++count_;
    encoded_bytes_ += element.size();
    return;
  }
  // No log yet, or the log has moved on past this list: take a log of our own
  // holding a copy of the entries this list sees.
  auto own = std::make_shared<ElementLog>();
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> copy;  // one element at a time, storage reused
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint64_t start = encoded_->Start(i), end = encoded_->End(i);
    copy.clear();
    encoded_->ForEachRun(start, end, [&](ElementLog::Bytes run) {
      copy.insert(copy.end(), run.begin(), run.end());
    });
    own->TryAppend(i, bytes, copy);
    bytes += copy.size();
  }
  own->TryAppend(count_, bytes, element);
  encoded_ = std::move(own);
  ++count_;
  encoded_bytes_ = bytes + element.size();
}

bool MessageList::EncodedElements(codec::ElementRunVisitor visit, void* context) const {
  if (values_ != nullptr) return false;
  if (encoded_ != nullptr) {
    encoded_->ForEachRun(0, encoded_bytes_, [&](ElementLog::Bytes run) { visit(context, run); });
  }
  return true;
}

void MessageList::TakeValues() {
  auto own = std::make_shared<MessageLog>();
  for (std::size_t i = 0; i < count_; ++i) *own->TryAppend(i) = (*this)[i];
  values_ = std::move(own);
  encoded_.reset();
  encoded_bytes_ = 0;
}

Message* MessageList::AppendValue() {
  if (values_ != nullptr) {
    if (Message* slot = values_->TryAppend(count_)) {
      ++count_;
      return slot;
    }
  }
  // No log yet, or the log has moved on past this list: take a log of our own
  // holding a copy of the entries this list sees.
  auto own = std::make_shared<MessageLog>();
  for (std::size_t i = 0; i < count_; ++i) *own->TryAppend(i) = values_->at(i);
  Message* slot = own->TryAppend(count_);
  values_ = std::move(own);
  ++count_;
  return slot;
}

Message& MessageList::emplace_back() {
  if (values_ == nullptr) TakeValues();
  return *AppendValue();
}

void MessageList::clear() {
  values_.reset();
  encoded_.reset();
  count_ = 0;
  encoded_bytes_ = 0;
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.count_ != b.count_) return false;
  for (std::size_t i = 0; i < a.count_; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace velmorin::shared
