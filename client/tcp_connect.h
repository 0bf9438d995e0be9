// Opening the TCP connection of a client: resolves the host (a name, an IPv4
// or an IPv6 address), tries each address in turn until one accepts, and
// gives up after a time limit.
//
// The socket returned is blocking, has TCP no-delay set (a request leaves at
// once), and keep-alive plus a limit on unacknowledged data, so that a server
// whose host vanishes without closing the connection is noticed within about
// a minute instead of never. The caller owns the descriptor.
#pragma once

#include <chrono>

#include "client/call_result.h"
#include "client/server_address.h"

namespace velmorin::client {

// Seconds of silence before keep-alive probes start, seconds between probes,
// and probes lost before the connection counts as dead.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 4;
// Longest time sent data may stay unacknowledged before the connection fails.
inline constexpr std::chrono::seconds kUnacknowledgedLimit{75};

// A connected socket descriptor, or a connection failure whose text reads
// "cannot connect to HOST:PORT: REASON".
Result<int> ConnectTcp(const ServerAddress& address, std::chrono::milliseconds timeout);

}  // namespace velmorin::client
