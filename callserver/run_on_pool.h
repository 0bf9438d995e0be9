// Runs blocking work off the I/O threads.
//
// The chat operations block on the history's lock and on standard output, and
// every console write may block on a stalled terminal or pipe; I/O threads
// must never wait on either, or one stall would stop the reading of every
// connection. RunOnPool hands such work to a thread pool and resumes the
// awaiting coroutine on its own executor (a connection's strand, say) with the
// result. An exception escaping the work becomes an error whose text is the
// exception's message.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "codec/error.h"

namespace velmorin::callserver {

asio::awaitable<Error> RunOnPool(asio::thread_pool& pool, std::function<Error()> work);

}  // namespace velmorin::callserver
