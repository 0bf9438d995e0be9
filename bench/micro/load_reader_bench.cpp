// What the load tool's reader costs per call: a connection's responses to
// GetHistory calls on a history of `range(0)` messages of 64-byte text (the
// W2 workload of bench/compare.sh at 1,000), consumed as they would arrive.
// The tool is the client of a benchmark, so this is what must stay far below
// what the server spends per call, or the tool and not the server is
// measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/load/load_protocols.h"
#include "codec/byte_io.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::bench {
namespace {

// The server's side of one connection: `calls` GetHistory responses.
std::string Responses(std::size_t history, std::uint64_t calls) {
  shared::GetHistoryReply reply;
  for (std::size_t i = 0; i < history; ++i)
    reply.History.push_back({"bench", std::string(64, 'm')});
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  for (std::uint64_t seq = 0; seq < calls; ++seq) {
    (void)encoder.WriteValue(protocol::Response{"ChatServer.GetHistory", seq, ""});
    (void)encoder.WriteValue(reply);
  }
  return sink.data;
}

struct Count final : Completions {
  void Done(std::uint64_t, std::uint64_t history, bool error) override {
    ++calls;
    messages += history;
    errors += error ? 1 : 0;
  }
  std::uint64_t calls = 0, messages = 0, errors = 0;
};

// A new connection's `range(2)` responses, offered in pieces of `range(1)`
// bytes as reads from a socket bring them, what a Consume left kept for the
// next offer. Long histories are read a few at a time, so that their bytes
// stay in the cache as bytes just received do; empty ones many at a time, so
// that the connection's first descriptions and plans weigh little.
void BM_ReadResponses(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  const std::size_t piece = static_cast<std::size_t>(state.range(1));
  const auto calls = static_cast<std::uint64_t>(state.range(2));
  const std::string bytes = Responses(history, calls);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (auto _ : state) {
    std::unique_ptr<ProtocolStream> stream = MakeStream(Protocol::kVelmorin, Workload{});
    std::string requests;
    for (std::uint64_t seq = 0; seq < calls; ++seq) {
      stream->AppendRequest(CallKind::kGet, seq, requests);
    }
    Count count;
    std::size_t read = 0;
    for (std::size_t arrived = 0; arrived < bytes.size();) {
      arrived = std::min(bytes.size(), arrived + piece);
      const std::size_t used = stream->Consume(data + read, arrived - read, count);
      if (used == SIZE_MAX) {
        state.SkipWithError("the responses were not read");
        return;
      }
      read += used;
    }
    if (count.calls != calls || count.errors != 0 || count.messages != calls * history) {
      state.SkipWithError("a response was missed or misread");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(calls));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadResponses)
    ->Args({0, 64 * 1024, 256})
    ->Args({1000, 64 * 1024, 4})
    ->Args({1000, 16 * 1024, 4})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmorin::bench

BENCHMARK_MAIN();
