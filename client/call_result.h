// The outcome of a remote call made by the client: the reply, or an error
// value saying why there is none and what kind of failure it was.
//
// The kind matters to callers: a server that answered with an error (its text
// is delivered unchanged, e.g. "rpc: can't find method ChatServer.Ping") is a
// different situation from a server that could not be reached or went away.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "codec/error.h"

namespace velmorin::client {

enum class Failure : std::uint8_t {
  kNone,        // success
  kServer,      // the server answered with an error response; text is its Error
  kConnection,  // connecting, sending or receiving failed, or the connection ended
  kTimeout,     // no answer within the caller's time limit
  kReply,       // a reply arrived but could not be decoded into the reply record
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure failure, Error error) : failure_(failure), error_(std::move(error)) {}

  bool ok() const { return failure_ == Failure::kNone; }
  explicit operator bool() const { return ok(); }
  Failure failure() const { return failure_; }
  const Error& error() const { return error_; }

  // Only on success.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Failure failure_ = Failure::kNone;
  Error error_;
  std::optional<T> value_;
};

}  // namespace velmorin::client
