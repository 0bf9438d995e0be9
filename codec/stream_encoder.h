// The writer of one outgoing value stream.
//
// Each WriteValue puts one top-level value on the stream: first, each as a
// message of its own, the type descriptions this stream has not sent yet for
// the value's type and the types inside it (outer type first, depth first, in
// field order, a list's element after the list), then one message holding the
// value. Each message is one Write on the sink.
//
// Values: a record is its written fields, each preceded by the difference of
// its field number to the last written one, then the byte 00; zero fields
// (false, 0, empty text or bytes, empty list, absent reference) are left out,
// a nested record never. A list is its length and every element in full. A
// top-level value that is not a record is the byte 00 and the value in full.
//
// A list that keeps its elements already encoded (ListOps::encoded_elements)
// is written from those bytes instead of element by element; when the caller
// promises to keep the value alive until it has been sent
// (ValueLifetime::kUntilSent), long runs of them are not even copied: they
// reach the sink as borrowed pieces of one WritePieces call.
//
// Thread safety: WriteValue holds the encoder's own lock for its whole run.
// Encoders given the same scratch buffer must be used by one thread only
// (the connections of one loop): a message is put together in the scratch
// and leaves it before WriteValue returns.
// After any failure the encoder is usable for the next value; a description
// that was not written in full is sent again before the next value needing it,
// and one that was written in full is never sent twice.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec/byte_io.h"
#include "codec/error.h"
#include "codec/message_framing.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"

namespace velmorin::codec {

// How long the caller of WriteValue keeps the value alive and unchanged.
enum class ValueLifetime : std::uint8_t {
  kCall,       // only during the call
  kUntilSent,  // until the sink's owner has sent what the sink was given
};

class StreamEncoder {
 public:
  // Messages are put together in `scratch` when it is given (see above),
  // else in storage of the encoder's own.
  explicit StreamEncoder(ByteSink& sink, TypeRegistry& registry = TypeRegistry::Process(),
                         PayloadBuffer* scratch = nullptr);
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // From now on messages are put together in `scratch` (another thread's
  // encoders may then share it, see above). Only between two calls.
  void UseScratch(PayloadBuffer* scratch) {
    payload_ = scratch != nullptr ? scratch : &own_payload_;
  }

  template <class T>
  Error WriteValue(const T& value) {
    return WriteValue(TypeOf<T>(), &value);
  }
  // `value` points to a value of `type`; null (or an absent reference) gives
  // "cannot encode nil value" after the codec prefix, and nothing is written.
  Error WriteValue(const TypeInfo& type, const void* value,
                   ValueLifetime lifetime = ValueLifetime::kCall);

 private:
  // A type this stream has sent the description of. `complete` once every
  // type inside it has been sent as well.
  struct Described {
    const RegisteredType* entry;
    bool complete;
  };

  // Sends what the stream lacks for `type` (references followed); returns its
  // entry. Failures go to error_.
  const RegisteredType* EnsureDescribed(const TypeInfo& type);
  void Describe(const RegisteredType& entry);
  Error WriteDescription(const RegisteredType& entry);
  void Fail(Error error);

  ByteSink& sink_;
  TypeRegistry& registry_;
  const RegisteredType& type_description_;  // entry of the TypeDescription record

  std::mutex mu_;  // held for one whole WriteValue; guards everything below
  std::unordered_map<const TypeInfo*, Described> described_;
  std::unordered_set<const RegisteredType*> walked_;  // one EnsureDescribed run
  PayloadBuffer own_payload_;                         // holds nothing when a scratch is given
  PayloadBuffer* payload_;                            // the scratch, or own_payload_
  std::vector<Splice> splices_;                       // borrowed runs of the value being written
  std::vector<Piece> pieces_;                         // the message they go out in
  Error error_;                                       // first failure of the value being written
};

}  // namespace velmorin::codec
