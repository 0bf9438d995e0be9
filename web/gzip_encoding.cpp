/*
 * Decides from an Accept-Encoding value whether gzip may be used, and compresses a text in memory
 * through zlib. AcceptsGzip splits the header into entries and leaves the parameters to
 * QualityAboveZero. GzipEncode does not consult it, so a caller asks first and encodes after.
 * Nothing is kept between calls.
 */
#include "web/gzip_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmorin::web {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The quality of one Accept-Encoding entry's parameters ("; q=0.5"): 1
// without one, 0 when it is not a number.
bool QualityAboveZero(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? "" : params.substr(semi + 1);
    const std::size_t eq = param.find('=');
    // Parameters other than q are skipped, and the first q decides.
    if (eq == std::string_view::npos || !SameLetters(Trim(param.substr(0, eq)), "q")) continue;
    const std::string_view value = Trim(param.substr(eq + 1));
    // A quality is "0", "1" or a decimal fraction: anything but zeros is
    // above zero.
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos) {
      return false;
    }
    // "0.5" has a 5 left and is accepted; "0.000" has nothing left and is refused.
    return value.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool named = false, gzip = false, any = false;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    const std::size_t semi = entry.find(';');
    const std::string_view coding = Trim(entry.substr(0, semi));
    const bool allowed =
        QualityAboveZero(semi == std::string_view::npos ? "" : entry.substr(semi + 1));
    if (SameLetters(coding, "gzip") || SameLetters(coding, "x-gzip")) {
      named = true;
      gzip = gzip || allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  // For "gzip;q=0, *" named is true and gzip false, so the answer is no, although the wildcard
  // alone would allow it.
  return named ? gzip : any;
}

Error GzipEncode(std::string_view text, GzipEffort effort, std::string& out) {
  out.clear();
  // The zeroed fields select zlib's own allocators.
  z_stream zs{};
  // 15 bits of window, +16: a gzip header and trailer instead of zlib's.
  const int level = effort == GzipEffort::kBest ? Z_BEST_COMPRESSION : Z_BEST_SPEED;
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::Text("gzip: cannot start the encoder");
  }
  // zlib counts in 32 bits: the input goes in, and the output comes out,
  // in pieces of at most 1 GiB.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  out.resize(std::min<std::size_t>(deflateBound(&zs, static_cast<uLong>(text.size())), kPiece));
  std::size_t written = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    const std::size_t in = std::min(text.size(), kPiece);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(in);
    // A full buffer roughly doubles: 1000 bytes become 2064.
    if (written == out.size()) out.resize(out.size() + std::min(out.size() + 64, kPiece));
    // Set again each turn, because resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - written, kPiece));
    const uInt out_before = zs.avail_out;
    // Z_FINISH is given once the remaining input fits in one piece, and stays so because text only
    // shrinks; zlib accepts no other flush value after it.
    result = deflate(&zs, in == text.size() ? Z_FINISH : Z_NO_FLUSH);
    text.remove_prefix(in - zs.avail_in);
    written += out_before - zs.avail_out;
    if (result == Z_BUF_ERROR) result = Z_OK;  // no progress possible: more room next turn
  }
  // Runs on failure as well, to free zlib's state before either return.
  deflateEnd(&zs);
  if (result != Z_STREAM_END) {
    out.clear();
    return Error::Text("gzip: the encoder failed");
  }
  out.resize(written);
  return {};
}

}  // namespace velmorin::web
