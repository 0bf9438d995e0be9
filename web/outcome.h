// The gateway's one outcome type: a value, or an error value (one line of
// text, empty on success) saying why there is none. Every step of the
// gateway that can fail outside its I/O (a post's body, the chat server's
// answer, opening the listener) returns one, and the HTTP side turns the
// error into the answer's status and {"error": text}.
#pragma once

#include <optional>
#include <utility>

#include "codec/error.h"

namespace velmorin::web {

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Outcome(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const Error& error() const { return error_; }

  // Only on success.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace velmorin::web
