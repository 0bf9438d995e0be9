// The server's intake: accepts connections on the open listener for ever and
// hands each one, with its socket options set, to a ServerConnection that
// runs in a task of its own.
//
// An accept failure writes "Error accepting connection: accept tcp <listener
// address>: accept: <system text>" to standard output and accepting goes on
// at once; a connection its peer reset before it was accepted is dropped
// without a line.
//
// Threads: the I/O runs on one io_context served by one thread per core; the
// calls' operations run on a separate pool, so that a call blocked on the
// chat history's lock or on standard output never stops the reading of other
// connections.
//
// Each ended connection asks for the memory it freed to be given back to the
// system (at most once a second; see FreedMemoryReturn).
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/service_table.h"
#include "server/listener.h"

namespace velmorin::server {

// Accepts on `acceptor` for ever; `local_address` names it in failure lines.
// `on_connection_end`, if given, is called each time a connection has closed.
asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor, std::string local_address,
                                 const callserver::ServiceTable& table,
                                 asio::thread_pool& call_pool,
                                 std::function<void()> on_connection_end = {});

// Serves `listener` (open) for ever with the calls of `table`; never returns.
[[noreturn]] void ServeForever(OpenListener listener, const callserver::ServiceTable& table);

}  // namespace velmorin::server
