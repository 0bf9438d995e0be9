// What the kernel's socket tables of the test's network namespace tell about
// the server's side of a connection: states a test waits for instead of
// giving the server a while, because on a busy machine a while may not be
// enough.
//
// The server must run in the test's network namespace: its sockets are looked
// up in this namespace's tables.
#pragma once

#include "tests/e2e/deadline.h"

namespace velmorin::e2e {

// Waits until every byte sent on the connected TCP socket `fd` has been read
// by the process at the other end: nothing waits for an acknowledgement on
// this side, and nothing waits to be read on the other. This shows that the
// server has taken a request in (and so would have answered it by now, were
// it able to), or that it holds what a peer sent. False at `deadline`.
bool AwaitReadByPeer(int fd, Deadline deadline);

// Waits until the program listening on TCP `port` has taken every connection
// that waits in its accept queue: a port that completes a connection only
// shows that it is listening, an empty queue after a connection that the
// program has really begun to serve. False at `deadline`, or when nothing
// listens on `port`.
bool AwaitAcceptQueueEmpty(unsigned port, Deadline deadline);

}  // namespace velmorin::e2e
