// One chat message: a sender's name and a text, both byte strings taken
// exactly as the client gave them.
#pragma once

#include <string>

#include "codec/type_info.h"

namespace velmorin::shared {

struct Message {
  std::string Sender;
  std::string Content;
  friend bool operator==(const Message&, const Message&) = default;
};

constexpr auto DescribeRecord(codec::Tag<Message>) {
  return codec::Record<Message>("shared", "Message", codec::Field<&Message::Sender>("Sender"),
                                codec::Field<&Message::Content>("Content"));
}

}  // namespace velmorin::shared
