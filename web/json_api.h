// The JSON side of the gateway's HTTP API: messages rendered with the wire's
// field names, request bodies checked and read, error bodies, and the small
// numbers that come in query strings and headers.
//
// Texts in the history are bytes as senders gave them; where they are not
// UTF-8 they are rendered with U+FFFD in place of each bad sequence, so every
// body the gateway sends is valid JSON. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/chat_records.h"
#include "web/outcome.h"
#include "web/source_health.h"

namespace velmorin::web {

// {"Sender":"…","Content":"…"}, in that field order.
std::string MessageJson(const shared::Message& message);

// {"error":"text"}
std::string ErrorJson(std::string_view text);

// {"Success":true,"Length":N}
std::string SendResultJson(std::size_t length);

// The body of GET /healthz: {"status":"ok",...} when `why_not` is empty,
// else {"status":"unavailable","reason":why_not,...}; both with the number of
// messages mirrored and how long ago the chat server last answered, in
// seconds (null when it never has).
// With a history source other than the chat server, also
// "source":{"address":...,"reachable":bool,"epoch":N,"lagMessages":N}.
std::string HealthJson(std::string_view why_not, std::size_t messages, double seconds_since_answer,
                       const SourceHealth* source = nullptr);

// Reads {"Sender": string, "Content": string} (other fields are ignored).
// Malformed JSON, invalid UTF-8, a body that is not an object and a missing
// or non-string field are errors.
Outcome<shared::SendMessageArgs> ParseMessageBody(std::string_view body);

// Whether a Content-Type header names JSON: "application/json", in any case,
// with or without parameters such as "; charset=utf-8".
bool IsJsonContentType(std::string_view content_type);

// A message index as it comes in "?after=N" or a Last-Event-ID header:
// decimal digits only, no sign, no blanks, within range.
std::optional<std::size_t> ParseIndex(std::string_view text);

}  // namespace velmorin::web
