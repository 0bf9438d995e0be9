// Byte streams of peers, built and read outside any connection: the bytes of
// requests as a fresh client writes them (to be cut anywhere), and a reader
// that checks a server's stream response by response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/byte_io.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::hostile {

// The stream of a fresh client: its own type numbering, descriptions sent
// before the first value of each type.
class RequestStream {
 public:
  template <class Args>
  RequestStream& Add(std::string_view method, std::uint64_t seq, const Args& args) {
    (void)encoder_.WriteValue(protocol::Request{std::string(method), seq});
    (void)encoder_.WriteValue(args);
    return *this;
  }
  const std::string& bytes() const { return sink_.data; }

 private:
  codec::TypeRegistry registry_;
  codec::StringSink sink_;
  codec::StreamEncoder encoder_{sink_, registry_};
};

// What a server's stream held: complete responses, and whether every byte
// belonged to one (an error text otherwise).
struct ResponsesRead {
  int ok = 0;               // responses with an empty Error and a reply body
  int errors = 0;           // error responses (EmptyBody)
  std::string first_error;  // the Error text of the first error response
  std::string broken;       // why the stream is not a sequence of responses
};

// Reads `bytes` as a sequence of whole responses: a Response header, then a
// SendMessageReply or GetHistoryReply as its ServiceMethod says, or EmptyBody
// when Error is set.
ResponsesRead ReadResponses(std::string_view bytes);

}  // namespace velmorin::hostile
