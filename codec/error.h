// Error values: failures travel as values, never as exceptions across a layer.
//
// An Error is either empty (success) or holds one line of text. The text of a
// failed call may reach a peer unchanged, so it is never decorated on the way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velmorin {

class Error {
 public:
  Error() = default;  // success
  static Error Text(std::string text) { return Error(std::move(text)); }
  static Error Text(std::string_view text) { return Error(std::string(text)); }
  static Error Text(const char* text) { return Error(std::string(text)); }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

namespace codec {

// The word, colon and blank that begin the codec's own error texts, for the
// encoder and the decoder alike.
inline constexpr std::string_view kErrorPrefix = "codec: ";

// An error whose text is the codec prefix followed by `text`.
inline Error CodecError(std::string_view text) {
  std::string s;
  s.reserve(kErrorPrefix.size() + text.size());
  s.append(kErrorPrefix).append(text);
  return Error::Text(std::move(s));
}

}  // namespace codec
}  // namespace velmorin
