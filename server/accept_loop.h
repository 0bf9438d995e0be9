// The server's intake: accepts connections on the open listener for ever and
// hands each one, with its socket options set, to the connection loops (one
// per usable CPU, see server/loop_sizing.h), which place it by their load
// (callserver/event_loop.h).
//
// An accept failure writes "Error accepting connection: accept tcp <listener
// address>: accept: <system text>" to standard output and accepting goes on
// at once; a connection its peer reset before it was accepted is dropped
// without a line.
//
// Threads: accepting runs on the calling thread, which blocks in accept and
// in its console writes, never on a connection loop; the calls' operations
// run on a separate pool, so that a call blocked on the chat history's lock
// or on standard output never stops the reading of other connections.
//
// Each ended connection asks for the memory it freed to be given back to the
// system (at most once a second; see FreedMemoryReturn).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "callserver/event_loop.h"
#include "callserver/service_table.h"
#include "server/listener.h"

namespace velmorin::server {

// Accepts on the listening socket `listener_fd` and hands every connection to
// `loops`; `local_address` names the listener in failure lines. Returns only
// when `stop` is given and set, at the first accept that fails after it was
// set (shutting the listener down makes accept fail).
void AcceptLoop(int listener_fd, const std::string& local_address,
                callserver::ConnectionLoops& loops, const std::atomic<bool>* stop = nullptr);

// Serves `listener` (open) for ever with the calls of `table`: sets up the
// call pool and the connection loops (loop_sizing.h says how many), calls
// `announce` once they run, and accepts. Returns only when not even one loop
// (or the pool) can be set up, with the error.
Error ServeForever(OpenListener listener, const callserver::ServiceTable& table,
                   const std::function<void()>& announce);

}  // namespace velmorin::server
