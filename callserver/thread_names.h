// Names of the server's threads, as top -H, ps -L and a debugger show them:
// the connection loops are "loop-N", the threads of the call pool "call-N".
//
// A name is cut to the 15 bytes the system keeps. Naming can fail only in
// ways that change nothing else (the name is then the program's), so it
// reports nothing.
#pragma once

#include <string>

#include <asio/thread_pool.hpp>

namespace velmorin::callserver {

// Gives the calling thread the name `name`.
void NameCurrentThread(const std::string& name);

// Names each of the `threads` threads of `pool` "<prefix>N", N counting from
// 0. Every thread of the pool must be idle, and `threads` must be the
// pool's number of threads: one task per thread waits until all have
// arrived, so that each thread takes exactly one. Returns when all are named.
void NamePoolThreads(asio::thread_pool& pool, unsigned threads, const std::string& prefix);

}  // namespace velmorin::callserver
