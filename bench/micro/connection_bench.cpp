// The connection serving loop end to end over loopback, in-process: decoding
// the request, the hop to the call pool and back, encoding the response and
// the socket writes, with the real ChatServer (GetHistory of an empty history,
// so the history copy costs nothing).
//
//   RoundTrip/B: one request at a time (latency), on back end B (0 io_uring,
//     1 epoll; io_uring is skipped where the kernel refuses it).
//   Pipelined/B/N: N requests written at once, then N responses read.
//
// The counter allocs_per_call is the number of heap allocations of the whole
// process (server and test client) per call in steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/event_loop.h"
#include "callserver/service_declaration.h"
#include "server/server.h"
#include "tests/support/test_client.h"

// The replaced operators below pair malloc with free; GCC cannot see that
// they replace the standard ones and warns wherever a delete is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Every allocation of the process is counted.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velmorin;

class LoopbackServer {
 public:
  explicit LoopbackServer(callserver::IoBackendKind kind) : loops_(table_, calls_, 1, kind) {
    (void)table_.AddService(chat_);
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
  }
  ~LoopbackServer() { calls_.join(); }
  std::unique_ptr<testing::TestClient> Connect() {
    auto client = testing::TestClient::Connect("127.0.0.1", acceptor_.local_endpoint().port());
    asio::ip::tcp::socket socket = acceptor_.accept();
    socket.set_option(asio::ip::tcp::no_delay(true));  // as the accept loop does
    loops_.Adopt(socket.release());
    return client;
  }
  callserver::IoBackendKind kind() const { return loops_.kind(); }

 private:
  server::ChatServer chat_;
  callserver::ServiceTable table_;
  asio::io_context io_;
  asio::thread_pool calls_{2};
  callserver::ConnectionLoops loops_;
  asio::ip::tcp::acceptor acceptor_{io_};
};

callserver::IoBackendKind KindOf(const benchmark::State& state) {
  return state.range(0) == 0 ? callserver::IoBackendKind::kIoUring
                             : callserver::IoBackendKind::kEpoll;
}

bool Refused(benchmark::State& state) {
  if (KindOf(state) == callserver::IoBackendKind::kIoUring &&
      callserver::ProbeIoBackend() != callserver::IoBackendKind::kIoUring) {
    state.SkipWithError("io_uring is refused here");
    return true;
  }
  return false;
}

// Allocations per call from the counter's value at the start of the timed loop.
void CountAllocations(benchmark::State& state, std::uint64_t before, std::int64_t calls) {
  const std::uint64_t after = g_allocations.load(std::memory_order_relaxed);
  state.counters["allocs_per_call"] =
      calls > 0 ? static_cast<double>(after - before) / static_cast<double>(calls) : 0.0;
}

void BM_RoundTrip(benchmark::State& state) {
  if (Refused(state)) return;
  LoopbackServer server(KindOf(state));
  auto client = server.Connect();
  protocol::Response header;
  shared::GetHistoryReply reply;
  std::uint64_t seq = 0;
  // The first calls bring every buffer to its working size.
  for (int i = 0; i < 100; ++i) {
    (void)client->SendRequest("ChatServer.GetHistory", ++seq, shared::GetHistoryArgs{});
    (void)client->ReadResponse(header, reply);
  }
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (!client->SendRequest("ChatServer.GetHistory", ++seq, shared::GetHistoryArgs{}) ||
        client->ReadResponse(header, reply)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  CountAllocations(state, before, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_Pipelined(benchmark::State& state) {
  if (Refused(state)) return;
  const int batch = static_cast<int>(state.range(1));
  LoopbackServer server(KindOf(state));
  auto client = server.Connect();
  protocol::Response header;
  shared::GetHistoryReply reply;
  std::uint64_t seq = 0;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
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
  CountAllocations(state, before, state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Pipelined)
    ->Args({0, 16})
    ->Args({0, 256})
    ->Args({1, 16})
    ->Args({1, 256})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
