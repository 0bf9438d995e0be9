/*
 * Turns a listening socket into a stream of served connections: the calling thread blocks in
 * accept, sets each new descriptor's options and gives it to the loops. ServeForever builds what
 * that needs in dependency order: the call pool, the memory trimmer that runs on it, then the
 * loops that use both.
 */
#include "server/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <asio/thread_pool.hpp>

#include "callserver/console.h"
#include "server/freed_memory_return.h"

namespace velmorin::server {

void AcceptLoop(int listener_fd, const std::string& local_address,
                callserver::ConnectionLoops& loops, const std::atomic<bool>* stop) {
  for (;;) {
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Tested before the kind of error, so that a stop also ends the loop when accept failed with
      // EINTR or ECONNABORTED.
      if (stop != nullptr && stop->load()) return;
      // Reset before it was accepted, or a signal: nothing to report.
      if (error == ECONNABORTED || error == EINTR) continue;
      std::string line = "Error accepting connection: accept tcp ";
      line.append(local_address)
          .append(": accept: ")
          .append(std::system_category().message(error))
          .append("\n");
      callserver::WriteStdoutLine(line);
      continue;
    }
    ConfigureAcceptedSocket(fd);
    loops.Adopt(fd);
  }
}

void ServeForever(OpenListener listener, const callserver::ServiceTable& table) {
  // hardware_concurrency may report 0; that gives one loop and a pool of two threads, while 8
  // cores give eight of each.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::thread_pool call_pool(std::max(2u, cores));
  FreedMemoryReturn give_back(call_pool.get_executor(), call_pool);
  callserver::ConnectionLoops loops(table, call_pool, cores, callserver::ProbeIoBackend(),
                                    [&give_back] { give_back.Request(); });
  AcceptLoop(listener.fd, listener.local_address, loops);
  // The accept loop never ends without a stop flag.
  std::_Exit(0);
}

}  // namespace velmorin::server
