#include "server/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <asio/thread_pool.hpp>

#include "callserver/console.h"
#include "callserver/thread_names.h"
#include "server/freed_memory_return.h"
#include "server/loop_sizing.h"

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

Error ServeForever(OpenListener listener, const callserver::ServiceTable& table,
                   const std::function<void()>& announce) {
  // At least two call threads, so that one call blocked on the console or
  // the history's lock does not hold up every other.
  const unsigned call_threads = std::max(2u, UsableCpus());
  std::optional<asio::thread_pool> call_pool;
  std::optional<FreedMemoryReturn> give_back;
  try {
    // Threads, and the descriptors of the pool's timers, may be refused.
    call_pool.emplace(call_threads);
    callserver::NamePoolThreads(*call_pool, call_threads, "call-");
    give_back.emplace(call_pool->get_executor(), *call_pool);
  } catch (const std::exception& e) {
    return Error::Text(std::string("call pool: ") + e.what());
  }
  // Counted now that everything else the server keeps open is open.
  callserver::ConnectionLoops loops(table, *call_pool, ConnectionLoopCount(),
                                    callserver::ProbeIoBackend(),
                                    [&give_back] { give_back->Request(); });
  if (loops.size() == 0) return loops.setup_error();
  announce();
  AcceptLoop(listener.fd, listener.local_address, loops);
  // The accept loop never ends without a stop flag.
  std::_Exit(0);
}

}  // namespace velmorin::server
