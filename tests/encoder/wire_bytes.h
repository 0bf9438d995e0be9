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

namespace velmorin::codec::testing {

using ByteVector = std::vector<std::uint8_t>;

// Bytes from a dump such as `2E 7F 03 "Request" 01`: hexadecimal pairs
// separated by blanks, and quoted texts that stand for their own bytes.
inline ByteVector WireBytes(std::string_view dump) {
  ByteVector out;
  std::size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit in dump");
  };
  while (i < dump.size()) {
    char c = dump[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '"') {
      std::size_t end = dump.find('"', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("open quote in dump");
      for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(dump[k]));
      i = end + 1;
    } else {
      if (i + 1 >= dump.size()) throw std::invalid_argument("odd hex digit in dump");
      out.push_back(static_cast<std::uint8_t>(hex(c) * 16 + hex(dump[i + 1])));
      i += 2;
    }
  }
  return out;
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
  std::uint64_t u = message.at(1);
  if (u >= 0x80) {
    std::size_t n = 256 - u;
    u = 0;
    for (std::size_t i = 0; i < n; ++i) u = (u << 8) | message.at(2 + i);
  }
  return (u & 1) != 0 ? ~static_cast<std::int64_t>(u >> 1) : static_cast<std::int64_t>(u >> 1);
}

// "39 7F 03 ..." for failure messages.
inline std::string Hex(const ByteVector& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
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
