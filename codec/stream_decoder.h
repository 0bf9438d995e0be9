// The reader of one incoming value stream.
//
// ReadValue reads the next top-level value into a local record (or a value of
// another kind), taking in the type descriptions the peer sends ahead of it and
// matching the peer's fields to the local ones by name; SkipValue reads the
// next top-level value and drops it. Both return an empty Error or one whose
// text is part of the protocol: it may reach the peer unchanged.
//
// Every call starts at the next message: what an earlier call left unread of
// its last message (bytes after a record's terminator, the rest of a message
// in which a failure arose) is dropped. Descriptions received stay for the
// stream's life, also those of a call that failed afterwards; a plan that
// could not be built is not kept. A failure of the framing itself leaves the
// stream where reading stopped.
//
// Input that has not arrived yet: when the source answers kPending, the call
// is undone (the source is rewound to where the call began, descriptions and
// plans taken in by the call are forgotten) and NeedsInput() turns true. The
// owner supplies more bytes and repeats the same call, with the same target:
// fields are overwritten, lists refilled from their start. Descriptions that
// arrived whole ahead of the value are kept across the wait and the repeated
// call resumes after them, so each is read once however the bytes trickle in;
// the repeated call then ends exactly as one call that had waited would.
//
// Thread safety: none. A decoder belongs to the one task that reads its
// stream (a connection's reader, a client's reader thread), which makes one
// call at a time; handing it to another thread needs the owner's own
// synchronisation between calls. Memory and stack:
// nothing grows with a peer's claims, only with bytes that really arrived
// (messages of 10 MiB or more are taken in pieces, list storage grows with
// the elements read), and no peer-controlled nesting recurses on the thread's
// stack: skipping keeps its own stack on the heap, so a self-referential wire
// type may nest as deep as its message is long; rule making stops at 10,000
// levels ("invalid nesting depth"); local types, which are fixed, nest at most
// 1,000 records deep.
#pragma once

#include <memory>

#include "codec/byte_io.h"
#include "codec/decoder_limits.h"
#include "codec/error.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"
#include "codec/value_walker.h"

namespace velmorin::codec {

class StreamDecoder {
 public:
  // `source` and `registry` must outlive the decoder. The registry is read
  // only for the names in two skipping texts. `limits` are the protocol's
  // unless a test or tool says otherwise.
  explicit StreamDecoder(ByteSource& source, TypeRegistry& registry = TypeRegistry::Process(),
                         const DecoderLimits& limits = {});
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  template <class T>
  Error ReadValue(T& target) {
    return ReadValue(TypeOf<T>(), &target);
  }
  // `target` points to a value of `type`; fields absent from the value keep
  // their content. After a failure it may hold the fields read before it.
  Error ReadValue(const TypeInfo& type, void* target);
  Error SkipValue();
  // Reads the next top-level value exactly as SkipValue does and reports to
  // `visitor` every message, description and item it reads on the way.
  WalkResult WalkValue(ValueVisitor& visitor);

  // True when the last call stopped for want of input and took no effect.
  bool NeedsInput() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::codec
