// gzip for the gateway's answers: whether a request's Accept-Encoding lets
// an answer be gzip-encoded, and the encoding itself, through zlib.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "codec/error.h"

namespace velmorin::web {

// Whether an Accept-Encoding header value allows "gzip": listed (or "*")
// with a quality above zero, in any case, and not refused by name when "*"
// allows it. An empty or missing header allows only the identity.
bool AcceptsGzip(std::string_view accept_encoding);

// How hard to compress: what is compressed once and served many times, or an
// answer made for one request.
enum class GzipEffort { kFast, kBest };

// `text` gzip-encoded into `out` (replaced); an error only when zlib fails
// (out of memory), `out` then empty.
Error GzipEncode(std::string_view text, GzipEffort effort, std::string& out);

}  // namespace velmorin::web
