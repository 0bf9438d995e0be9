/*
 * Decodes a server's byte stream response by response, tallying successes and errors, and stops at
 * the first one that is malformed.
 */
#include "tests/hostile/peer_streams.h"

#include "codec/stream_decoder.h"

namespace velmorin::hostile {

ResponsesRead ReadResponses(std::string_view bytes) {
  ResponsesRead out;
  // Shared by the whole stream: a type is described only before its first value, so later
  // responses need what earlier ones registered.
  codec::TypeRegistry registry;
  codec::MemorySource source(
      codec::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  codec::StreamDecoder decoder(source, registry);
  // Empty input leaves both counts 0 and `broken` empty, so callers must check the counts too.
  while (source.remaining() > 0) {
    protocol::Response header;
    if (Error e = decoder.ReadValue(header)) {
      out.broken = "header: " + std::string(e.text());
      return out;
    }
    Error body_error;
    if (!header.Error.empty()) {
      protocol::EmptyBody body;
      body_error = decoder.ReadValue(body);
      if (out.errors++ == 0) out.first_error = header.Error;
    } else if (header.ServiceMethod == "ChatServer.SendMessage") {
      shared::SendMessageReply body;
      body_error = decoder.ReadValue(body);
      // A body that failed to decode is reported after the branches instead.
      if (!body_error && (!body.Success || body.History.empty())) {
        out.broken = "a SendMessage reply without Success or History";
        return out;
      }
      ++out.ok;
    } else {
      shared::GetHistoryReply body;
      body_error = decoder.ReadValue(body);
      ++out.ok;
    }
    if (body_error) {
      out.broken = "body of " + header.ServiceMethod + ": " + std::string(body_error.text());
      return out;
    }
  }
  return out;
}

}  // namespace velmorin::hostile
