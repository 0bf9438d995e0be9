// The headers every response of the gateway carries. The API and the event
// stream may not be framed or run as a document; the page may load only its
// own scripts and styles and talk only to its own origin. No response carries
// cross-origin (CORS) headers, so other sites' scripts cannot read the API,
// and a cross-site form cannot send the JSON that POST requires.
#pragma once

namespace velmorin::web {

inline constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr const char* kApiPolicy = "default-src 'none'; frame-ancestors 'none'";

template <class Message>
void SetCommonHeaders(Message& message, const char* policy) {
  message.set("Content-Security-Policy", policy);
  message.set("X-Content-Type-Options", "nosniff");
  message.set("Referrer-Policy", "no-referrer");
}

template <class Message>
void SetApiHeaders(Message& message) {
  SetCommonHeaders(message, kApiPolicy);
}

template <class Message>
void SetPageHeaders(Message& message) {
  SetCommonHeaders(message, kPagePolicy);
}

}  // namespace velmorin::web
