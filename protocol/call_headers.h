// The records that frame every call: the Request header a client writes before
// the argument record, the Response header the server writes before the reply
// record, and EmptyBody, the body of every error response. Both sides of a
// connection use them: the call server to serve, clients to call.
//
// They are declared under the package name "callserver", which is part of
// what peers see (the decoder's texts name records by package and name).
#pragma once

#include <cstdint>
#include <string>

#include "codec/type_info.h"

namespace velmorin::protocol {

struct Request {
  std::string ServiceMethod;  // "Service.Method"
  std::uint64_t Seq = 0;      // chosen by the client, echoed back
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string ServiceMethod;  // the request's, exactly as received
  std::uint64_t Seq = 0;      // the request's
  std::string Error;          // empty on success
  friend bool operator==(const Response&, const Response&) = default;
};

// An unnamed record without fields.
struct EmptyBody {};

constexpr auto DescribeRecord(codec::Tag<Request>) {
  return codec::Record<Request>("callserver", "Request",
                                codec::Field<&Request::ServiceMethod>("ServiceMethod"),
                                codec::Field<&Request::Seq>("Seq"));
}
constexpr auto DescribeRecord(codec::Tag<Response>) {
  return codec::Record<Response>(
      "callserver", "Response", codec::Field<&Response::ServiceMethod>("ServiceMethod"),
      codec::Field<&Response::Seq>("Seq"), codec::Field<&Response::Error>("Error"));
}
constexpr auto DescribeRecord(codec::Tag<EmptyBody>) {
  return codec::Record<EmptyBody>("callserver", "");
}

}  // namespace velmorin::protocol
