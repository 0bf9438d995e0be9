// A history reply whose history counts the messages read into it and keeps
// none: the shape of the load tool's reader. Its list declares add_unkept, so
// the decoder passes over runs of messages it can prove it would read
// without a failure, and reads any other into one reused message. Read
// beside a reply that keeps its messages, it must end the same way.
#pragma once

#include <cstddef>

#include "codec/type_info.h"
#include "shared/chat_records.h"

namespace velmorin::codec::testing {

struct CountedMessages {
  std::size_t count = 0;
  std::size_t unkept = 0;  // of them, passed over in runs
  shared::Message scratch;
};

constexpr auto DescribeList(Tag<CountedMessages>) {
  return List<CountedMessages, shared::Message>(ListOps{
      [](const void* l) { return static_cast<const CountedMessages*>(l)->count; },
      [](const void* l, std::size_t) -> const void* {
        return &static_cast<const CountedMessages*>(l)->scratch;
      },
      [](void* l) { static_cast<CountedMessages*>(l)->count = 0; },
      [](void*, std::size_t) {},
      [](void* l) -> void* {
        auto* list = static_cast<CountedMessages*>(l);
        ++list->count;
        return &list->scratch;
      },
      nullptr,
      [](void* l, std::size_t n) {
        auto* list = static_cast<CountedMessages*>(l);
        list->count += n;
        list->unkept += n;
      },
  });
}

struct CountedReply {
  CountedMessages History;
};

constexpr auto DescribeRecord(Tag<CountedReply>) {
  return Record<CountedReply>("shared", "GetHistoryReply",
                              Field<&CountedReply::History>("History"));
}

}  // namespace velmorin::codec::testing
