// The writer of one outgoing value stream.
//
// Each WriteValue puts one top-level value on the stream: first, each as a
// message of its own, the type descriptions this stream has not sent yet for
// the value's type and the types inside it (outer type first, depth first, in
// field order, a list's element after the list), then one message holding the
// value. Each message is one Write on the sink.
//
// Thread safety: WriteValue holds the encoder's own lock for its whole run.
// After any failure the encoder is usable for the next value; a description
// that was not written in full is sent again before the next value needing it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codec/byte_io.h"
#include "codec/error.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"

namespace velmorin::codec {

class StreamEncoder {
 public:
  explicit StreamEncoder(ByteSink& sink, TypeRegistry& registry = TypeRegistry::Process());

  template <class T>
  Error WriteValue(const T& value) {
    return WriteValue(TypeOf<T>(), &value);
  }
  // `value` points to a value of `type`; null gives "cannot encode nil value".
  Error WriteValue(const TypeInfo& type, const void* value);

 private:
  // implementation-defined members
  struct State;
  ByteSink& sink_;
  TypeRegistry& registry_;
  std::mutex mu_;
  std::unordered_map<const TypeInfo*, TypeId> described_;
  std::vector<std::uint8_t> payload_;
  Error error_;
};

}  // namespace velmorin::codec
