/*
 * Turns a filled PayloadBuffer into one length-prefixed message and hands it to a ByteSink. Each
 * EmitMessage form leads to a size check, a prefix written just in front of the payload, a single
 * sink call and a reset of the buffer. Splices divide the buffered bytes into pieces with borrowed
 * bytes between them, which must stay readable until WritePieces returns.
 */
#include "codec/message_framing.h"
#include "codec/error_texts.h"

#include <algorithm>
#include <vector>

#include "codec/wire_primitives.h"

namespace velmorin::codec {

void PayloadBuffer::Grow(std::size_t count) {
  // `end_` already counts the reserved bytes, so a first Grow(10) compares 19, 0 and 256 and
  // allocates 256 bytes.
  const std::size_t wanted = std::max({end_ + count, 2 * capacity_, std::size_t{256}});
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
  if (storage_ != nullptr) std::memcpy(bigger.get(), storage_.get(), end_);
  storage_ = std::move(bigger);
  capacity_ = wanted;
}

Error CheckMessageSize(std::uint64_t payload_size, std::uint64_t size_limit) {
  if (payload_size >= size_limit) return CodecError(texts::kMessageTooBig, ErrorKind::kLimit);
  return {};
}

Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer) {
  return EmitMessage(sink, buffer, kMessageSizeLimit);
}

Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer, std::uint64_t size_limit) {
  const std::uint64_t n = buffer.payload_size();
  Error error = CheckMessageSize(n, size_limit);
  if (!error) {
    const std::size_t prefix = UnsignedSize(n);
    // A 300-byte payload needs a 3-byte prefix, so the message starts at storage offset 6 while
    // the payload stays at 9.
    std::uint8_t* start = buffer.storage() + PayloadBuffer::kReserved - prefix;
    WriteUnsigned(start, n);
    error = sink.Write(Bytes(start, prefix + n));
  }
  buffer.Reset();
  return error;
}

Error EmitMessage(ByteSink& sink, PayloadBuffer& buffer, std::span<const Splice> splices,
                  std::vector<Piece>& pieces, std::uint64_t size_limit) {
  if (splices.empty()) return EmitMessage(sink, buffer, size_limit);
  std::uint64_t n = buffer.payload_size();
  for (const Splice& s : splices) n += s.bytes.size();
  Error error = CheckMessageSize(n, size_limit);
  if (!error) {
    const std::size_t prefix = UnsignedSize(n);
    std::uint8_t* payload = buffer.storage() + PayloadBuffer::kReserved;
    WriteUnsigned(payload - prefix, n);
    pieces.clear();
    pieces.reserve(2 * splices.size() + 1);
    const std::uint8_t* head = payload - prefix;  // the next buffered byte
    for (const Splice& s : splices) {
      // `at` does not count earlier splices: 10 buffered bytes with splices of 3 and 5 bytes, both
      // at 4, give pieces of prefix + 4, 3, 5 and 6 bytes.
      const std::uint8_t* to = payload + s.at;
      if (to != head) pieces.push_back({Bytes(head, static_cast<std::size_t>(to - head)), false});
      if (!s.bytes.empty()) pieces.push_back({s.bytes, true});
      head = to;
    }
    const std::uint8_t* end = payload + buffer.payload_size();
    if (end != head) pieces.push_back({Bytes(head, static_cast<std::size_t>(end - head)), false});
    error = sink.WritePieces(pieces);
  }
  buffer.Reset();
  return error;
}

}  // namespace velmorin::codec
