// Helpers for byte-exact tests of the value stream writer: a notation for
// expected bytes and sinks that keep every write apart or fail on demand.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/byte_io.h"
#include "codec/error.h"
#include "codec/wire_primitives.h"
#include "tests/support/byte_notation.h"

namespace velmorin::codec::testing {

using ByteVector = std::vector<std::uint8_t>;

// Bytes from a dump such as `2E 7F 03 "Request" 01`: hexadecimal pairs
// separated by blanks, and quoted texts that stand for their own bytes.
inline ByteVector WireBytes(std::string_view dump) {
  return velmorin::testing::ParseByteNotation(dump);
}

// A whole message: the one-byte length prefix, then the payload given as a
// dump (payloads below 128 bytes only).
inline ByteVector Framed(std::string_view payload_dump) {
  ByteVector payload = WireBytes(payload_dump);
  if (payload.size() >= 128) throw std::invalid_argument("payload too long for Framed");
  payload.insert(payload.begin(), static_cast<std::uint8_t>(payload.size()));
  return payload;
}

// The type identifier at the head of a message (after a one-byte prefix):
// negative for a description.
inline std::int64_t LeadingTypeId(const ByteVector& message) {
  const velmorin::codec::UnsignedRead r =
      velmorin::codec::ReadUnsignedAt(message.data() + 1, message.size() - 1);
  if (r.status != velmorin::codec::UnsignedRead::Status::kOk) {
    throw std::invalid_argument("no type identifier");
  }
  return velmorin::codec::UnsignedToSigned(r.value);
}

// "39 7F 03 ..." for failure messages.
inline std::string Hex(const ByteVector& bytes) {
  return velmorin::testing::ByteNotation(bytes.data(), bytes.size());
}

inline ByteVector Concat(const std::vector<ByteVector>& parts) {
  ByteVector out;
  for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps every write as one entry; fails the writes whose numbers (counted
// from 0, failed writes included) are in `fail_writes`, or every write while
// `fail_all` is set. Failed writes keep nothing.
class RecordingSink final : public ByteSink {
 public:
  Error Write(Bytes bytes) override {
    std::size_t number = writes_++;
    if (fail_all || fail_writes.count(number) != 0) return Error::Text("sink broke");
    messages.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  ByteVector All() const { return Concat(messages); }

  std::vector<ByteVector> messages;
  std::set<std::size_t> fail_writes;
  bool fail_all = false;

 private:
  std::size_t writes_ = 0;
};

}  // namespace velmorin::codec::testing
