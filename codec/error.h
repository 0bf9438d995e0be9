// Error values: failures travel as values, never as exceptions across a layer.
//
// An Error is either empty (success) or holds one line of text and a kind. The
// text of a failed call may reach a peer unchanged, so it is never decorated on
// the way. The kind is what code branches on: two failures with the same text
// may be of different kinds (an "EOF" where the stream ended cleanly, and an
// "EOF" where a number is missing inside a message), and no caller ever tells
// failures apart by their text. Equality compares the texts, what a peer sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmorin {

// What went wrong, for the code that reacts to a failure.
enum class ErrorKind : std::uint8_t {
  kNone,         // success
  kFailed,       // any other failure: a call's own, a lookup, an encoding
  kEndOfStream,  // the stream ended cleanly, where a message could begin
  kCutOff,       // the stream ended in the middle of a message or a value
  kMoreInput,    // bytes that have not arrived yet are needed; nothing happened
  kBadData,      // the bytes do not follow the format
  kLimit,        // a length, size or nesting beyond what the reader takes
  kSource,       // reading the byte source failed; the text is the source's
};

class Error {
 public:
  Error() = default;  // success
  // A failure of kind kFailed.
  static Error Text(std::string text) { return Error(ErrorKind::kFailed, std::move(text)); }
  static Error Text(std::string_view text) { return Text(std::string(text)); }
  static Error Text(const char* text) { return Text(std::string(text)); }
  // A failure of `kind` (not kNone).
  static Error Of(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }
  static Error Of(ErrorKind kind, std::string_view text) { return Of(kind, std::string(text)); }
  static Error Of(ErrorKind kind, const char* text) { return Of(kind, std::string(text)); }
  // A failure of `kind` whose text is a constant that outlives every copy
  // (a static string): copying such an error allocates nothing.
  static Error Fixed(ErrorKind kind, const std::string& text) {
    Error e;
    e.failed_ = true;
    e.kind_ = kind;
    e.fixed_ = &text;
    return e;
  }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return fixed_ != nullptr ? *fixed_ : text_; }
  ErrorKind kind() const { return kind_; }
  // The same failure told as another kind, its text unchanged.
  Error As(ErrorKind kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text() == b.text();
  }

 private:
  Error(ErrorKind kind, std::string text) : failed_(true), kind_(kind), text_(std::move(text)) {}

  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kNone;
  std::string text_;
  const std::string* fixed_ = nullptr;  // the text, when it is a constant
};

namespace codec {

// The word, colon and blank that begin the codec's own error texts, for the
// encoder and the decoder alike.
inline constexpr std::string_view kErrorPrefix = "codec: ";

// An error whose text is the codec prefix followed by `text`; most of the
// codec's texts say that the bytes do not follow the format.
inline Error CodecError(std::string_view text, ErrorKind kind = ErrorKind::kBadData) {
  std::string s;
  s.reserve(kErrorPrefix.size() + text.size());
  s.append(kErrorPrefix).append(text);
  return Error::Of(kind, std::move(s));
}

}  // namespace codec
}  // namespace velmorin
