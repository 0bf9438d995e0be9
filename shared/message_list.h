// A list of chat messages with value semantics and cheap copies.
//
// The messages live in an append-only log shared by every copy of a list. A
// list is a view of the first size() entries of its log; those entries never
// change or move once appended. Copying a list copies a pointer and two
// counts, so a reply can hold a snapshot of a long history without
// duplicating its texts, while the history goes on growing behind it.
//
// Two kinds of log, chosen by how the list is built:
// - push_back keeps every message encoded, as the bytes of a list element of
//   the value stream (an ElementLog). A list built so takes little more than
//   its texts, and the encoder writes it as the count and one contiguous run
//   of bytes (ListOps::encoded_elements), whatever its length, instead of
//   message by message. This is how the chat history is kept.
// - emplace_back (how a decoder fills a list, element by element in place)
//   keeps Message values. emplace_back on a list of the first kind first
//   turns it into the second.
// Either way operator[] gives the message by value.
//
// Appending to a list whose log already holds more entries than the list sees
// (another copy appended meanwhile) first gives the list a log of its own.
//
// Thread safety: const access to a list is safe from any number of threads
// while another thread appends to a different list sharing the same log.
// Appending to one list object, or copying it while it is appended to, needs
// the owner's own lock, as for any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "codec/type_info.h"
#include "shared/element_log.h"
#include "shared/message.h"

namespace velmorin::shared {

class MessageLog;

class MessageList {
 public:
  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Message operator[](std::size_t index) const;

  void push_back(const Message& message);
  Message& emplace_back();  // appends an empty message and returns it
  void clear();
  void reserve(std::size_t) {}  // storage grows as messages are appended

  // The element bytes of `message` (what push_back stores), so that they can
  // be made before a lock is taken and appended under it.
  static std::vector<std::uint8_t> Encode(const Message& message);
  // Appends a message given as bytes made by Encode.
  void AppendEncoded(std::span<const std::uint8_t> element);

  // When the list keeps its messages encoded: calls `visit` with the runs of
  // bytes that hold all its elements, in order, and returns true. The runs
  // stay valid as long as the list does. False (nothing called) otherwise.
  bool EncodedElements(codec::ElementRunVisitor visit, void* context) const;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using reference = Message;
    struct pointer {
      Message message;
      const Message* operator->() const { return &message; }
    };
    const_iterator() = default;
    const_iterator(const MessageList* list, std::size_t index) : list_(list), index_(index) {}
    Message operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return {(*list_)[index_]}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    const MessageList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  friend bool operator==(const MessageList& a, const MessageList& b);

  // The address of a Message equal to element `index`: into the log for a
  // list of Message values; for an encoded list, a copy held per thread that
  // the next call on the same thread replaces.
  const Message* ElementAddress(std::size_t index) const;

 private:
  Message* AppendValue();  // a slot at index count_, constructed empty
  void TakeValues();       // turns an encoded list into one of values

  std::shared_ptr<MessageLog> values_;   // a list of values, or
  std::shared_ptr<ElementLog> encoded_;  // a list kept encoded (or neither: empty)
  std::size_t count_ = 0;
  std::uint64_t encoded_bytes_ = 0;  // bytes of the first count_ encoded elements
};

constexpr auto DescribeList(codec::Tag<MessageList>) {
  return codec::List<MessageList, Message>(codec::ListOps{
      [](const void* l) { return static_cast<const MessageList*>(l)->size(); },
      [](const void* l, std::size_t i) -> const void* {
        return static_cast<const MessageList*>(l)->ElementAddress(i);
      },
      [](void* l) { static_cast<MessageList*>(l)->clear(); },
      [](void* l, std::size_t n) { static_cast<MessageList*>(l)->reserve(n); },
      [](void* l) -> void* { return &static_cast<MessageList*>(l)->emplace_back(); },
      [](const void* l, codec::ElementRunVisitor visit, void* context) {
        return static_cast<const MessageList*>(l)->EncodedElements(visit, context);
      },
  });
}

}  // namespace velmorin::shared
