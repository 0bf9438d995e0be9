// A list of chat messages with value semantics and cheap copies.
//
// The messages live in an append-only log shared by every copy of a list. A
// list is a view of the first size() entries of its log; those entries never
// change or move once appended. Copying a list copies a pointer and a count, so
// a reply can hold a snapshot of a long history without duplicating its texts,
// while the history goes on growing behind it.
//
// Appending to a list whose log already holds more entries than the list sees
// (another copy appended meanwhile) first gives the list a log of its own.
//
// Thread safety: const access to a list is safe from any number of threads
// while another thread appends to a different list sharing the same log.
// Appending to one list object, or copying it while it is appended to, needs
// the owner's own lock, as for any value.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "codec/type_info.h"
#include "shared/message.h"

namespace velmorin::shared {

class MessageLog;

class MessageList {
 public:
  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Message& operator[](std::size_t index) const;

  void push_back(Message message);
  Message& emplace_back();  // appends an empty message and returns it
  void clear();
  void reserve(std::size_t) {}  // storage grows as messages are appended

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;
    const_iterator() = default;
    const_iterator(const MessageList* list, std::size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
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

 private:
  Message* Append();  // a slot at index count_, constructed empty

  std::shared_ptr<MessageLog> log_;
  std::size_t count_ = 0;
};

constexpr auto DescribeList(codec::Tag<MessageList>) {
  return codec::List<MessageList, Message>(codec::ListOps{
      [](const void* l) { return static_cast<const MessageList*>(l)->size(); },
      [](const void* l, std::size_t i) -> const void* {
        return &(*static_cast<const MessageList*>(l))[i];
      },
      [](void* l) { static_cast<MessageList*>(l)->clear(); },
      [](void* l, std::size_t n) { static_cast<MessageList*>(l)->reserve(n); },
      [](void* l) -> void* { return &static_cast<MessageList*>(l)->emplace_back(); },
  });
}

}  // namespace velmorin::shared
