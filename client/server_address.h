// Where a client connects: a host (a name, an IPv4 address or an IPv6
// address) and a TCP port, parsed from the form the user types.
//
//   localhost:8080   127.0.0.1:9000   [::1]:8080   chat.example.org
//   ::1 (a bare IPv6 address; the port is then the default)
//
// A missing port is kDefaultPort. Pure functions; no name is resolved here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/call_result.h"

namespace velmorin::client {

inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::string_view kDefaultServer = "localhost:8080";

struct ServerAddress {
  std::string host;
  std::uint16_t port = kDefaultPort;

  // "host:port", with an IPv6 address in brackets.
  std::string ToString() const;
};

// The address, or an error whose text says what is wrong with `text`.
Result<ServerAddress> ParseServerAddress(std::string_view text);

// For a bare IPv6 address whose last group reads as a port ("::1:8080", which
// is itself a valid address, so it is not refused): the bracketed form that
// gives that port ("[::1]:8080"), to suggest when connecting fails. Empty for
// every other text.
std::string BracketedPortHint(std::string_view text);

}  // namespace velmorin::client
