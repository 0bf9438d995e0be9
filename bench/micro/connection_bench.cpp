// The connection serving loop end to end over loopback, in-process: decoding
// the request, the hop to the call pool and back, encoding the response and
// the socket writes, with the real ChatServer (GetHistory of an empty history,
// so the history copy costs nothing).
//
//   RoundTrip: one request at a time (latency).
//   Pipelined/N: N requests written at once, then N responses read.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/server_connection.h"
#include "callserver/service_declaration.h"
#include "server/server.h"
#include "tests/support/test_client.h"

namespace {

using namespace velmorin;

class LoopbackServer {
 public:
  LoopbackServer() {
    (void)table_.AddService(chat_);
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::unique_ptr<testing::TestClient> Connect() {
    auto client = testing::TestClient::Connect("127.0.0.1", acceptor_.local_endpoint().port());
    asio::ip::tcp::socket socket = acceptor_.accept();
    socket.set_option(asio::ip::tcp::no_delay(true));  // as the accept loop does
    callserver::ServerConnection::Start(std::move(socket), table_, calls_);
    return client;
  }

 private:
  server::ChatServer chat_;
  callserver::ServiceTable table_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool calls_{2};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

void BM_RoundTrip(benchmark::State& state) {
  LoopbackServer server;
  auto client = server.Connect();
  protocol::Response header;
  shared::GetHistoryReply reply;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    if (!client->SendRequest("ChatServer.GetHistory", ++seq, shared::GetHistoryArgs{}) ||
        client->ReadResponse(header, reply)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_Pipelined(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  LoopbackServer server;
  auto client = server.Connect();
  protocol::Response header;
  shared::GetHistoryReply reply;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      (void)client->AddRequest("ChatServer.GetHistory", ++seq, shared::GetHistoryArgs{});
    }
    bool ok = client->SendPending();
    for (int i = 0; ok && i < batch; ++i) ok = !client->ReadResponse(header, reply);
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Pipelined)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
