// Speed of the value stream writer on the largest thing the server writes: a
// GetHistoryReply carrying the whole history. Each message has a short sender
// and 64 bytes of content. The sink only counts bytes, so the figures are the
// encoder's own; BM_MemcpySameBytes copies as many bytes as one encoded reply
// for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/byte_io.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "shared/chat_records.h"

namespace {

using velmorin::Error;
using velmorin::codec::Bytes;
using velmorin::codec::ByteSink;
using velmorin::codec::StreamEncoder;
using velmorin::codec::TypeRegistry;
using velmorin::shared::GetHistoryReply;

class CountingSink final : public ByteSink {
 public:
  Error Write(Bytes bytes) override {
    count += bytes.size();
    return {};
  }
  std::size_t count = 0;
};

GetHistoryReply MakeReply(std::size_t messages) {
  GetHistoryReply reply;
  for (std::size_t i = 0; i < messages; ++i) {
    reply.History.push_back({"user" + std::to_string(i % 100), std::string(64, 'a' + i % 26)});
  }
  return reply;
}

// Bytes of one encoded reply (its value message, without descriptions).
std::size_t EncodedSize(const GetHistoryReply& reply) {
  CountingSink sink;
  StreamEncoder encoder(sink);
  (void)encoder.WriteValue(reply);  // descriptions and the value
  sink.count = 0;
  (void)encoder.WriteValue(reply);
  return sink.count;
}

void BM_EncodeGetHistoryReply(benchmark::State& state) {
  const GetHistoryReply reply = MakeReply(static_cast<std::size_t>(state.range(0)));
  CountingSink sink;
  StreamEncoder encoder(sink);
  if (Error e = encoder.WriteValue(reply)) state.SkipWithError(e.text().c_str());
  sink.count = 0;
  for (auto _ : state) {
    Error e = encoder.WriteValue(reply);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.count));
  state.counters["bytes_per_reply"] =
      static_cast<double>(sink.count) / static_cast<double>(state.iterations());
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::size_t n = EncodedSize(MakeReply(static_cast<std::size_t>(state.range(0))));
  std::vector<char> from(n, 'x');
  std::vector<char> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * state.iterations());
  state.counters["bytes_per_reply"] = static_cast<double>(n);
}

BENCHMARK(BM_EncodeGetHistoryReply)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MemcpySameBytes)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
