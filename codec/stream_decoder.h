// The reader of one incoming value stream.
//
// ReadValue reads the next top-level value into a local record (or a value of
// another kind), taking in the type descriptions the peer sends ahead of it and
// matching the peer's fields to the local ones by name; SkipValue reads the
// next top-level value and drops it. Both return an empty Error or one whose
// text is part of the protocol: it may reach the peer unchanged.
//
// Input that has not arrived yet: when the source answers kPending, the call
// is undone (the source is rewound to where the call began, descriptions and
// plans taken in by the call are forgotten) and NeedsInput() turns true. The
// owner supplies more bytes and repeats the same call.
//
// Thread safety: one call at a time (the decoder's lock). Memory and stack:
// nothing grows with a peer's claims, only with bytes that really arrived, and
// no peer-controlled nesting recurses on the thread's stack.
#pragma once

#include <memory>

#include "codec/byte_io.h"
#include "codec/error.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"

namespace velmorin::codec {

class StreamDecoder {
 public:
  explicit StreamDecoder(ByteSource& source,
                         TypeRegistry& registry = TypeRegistry::Process());
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  template <class T>
  Error ReadValue(T& target) {
    return ReadValue(TypeOf<T>(), &target);
  }
  Error ReadValue(const TypeInfo& type, void* target);
  Error SkipValue();

  // True when the last call stopped for want of input and took no effect.
  bool NeedsInput() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::codec
