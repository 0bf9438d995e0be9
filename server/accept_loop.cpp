#include "server/accept_loop.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "callserver/console.h"
#include "callserver/run_on_pool.h"
#include "callserver/server_connection.h"
#include "server/freed_memory_return.h"

namespace velmorin::server {

asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor, std::string local_address,
                                 const callserver::ServiceTable& table,
                                 asio::thread_pool& call_pool,
                                 std::function<void()> on_connection_end) {
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;  // reset before accepted
      std::string line = "Error accepting connection: accept tcp ";
      line.append(local_address).append(": accept: ").append(ec.message()).append("\n");
      // Console writes may block on a stalled standard output; they never
      // run on an I/O thread.
      co_await callserver::RunOnPool(call_pool, [&line] {
        callserver::WriteStdoutLine(line);
        return Error{};
      });
      continue;
    }
    ConfigureAcceptedSocket(socket.native_handle());
    callserver::ServerConnection::Start(std::move(socket), table, call_pool, on_connection_end);
  }
}

void ServeForever(OpenListener listener, const callserver::ServiceTable& table) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(cores));
  asio::thread_pool call_pool(std::max(2u, cores));

  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.assign(listener.kind == ListenerKind::kIPv4 ? asio::ip::tcp::v4()
                                                       : asio::ip::tcp::v6(),
                  listener.fd, ec);
  FreedMemoryReturn give_back(io.get_executor(), call_pool);
  asio::co_spawn(io,
                 AcceptLoop(acceptor, listener.local_address, table, call_pool,
                            [&give_back] { give_back.Request(); }),
                 asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // The accept loop never ends, so run() returns only if the io_context is
  // stopped from outside, which nothing does.
  std::_Exit(0);
}

}  // namespace velmorin::server
