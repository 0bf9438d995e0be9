// What it costs a holder of the history to read one more whole-history reply
// in which nothing is new: the reply decoded into records, against the same
// reply walked past by HistoryTail with the last held message compared. This
// is what an idle web gateway or chat window pays at every poll.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "client/history_tail.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "shared/chat_records.h"

namespace velmorin::client {
namespace {

// A reply stream holding `count` messages like those of the load tool.
std::string ReplyStream(std::size_t count, shared::Message* last) {
  shared::GetHistoryReply reply;
  for (std::size_t i = 0; i < count; ++i) {
    reply.History.push_back(
        {"user" + std::to_string(i % 64), "message number " + std::to_string(i)});
  }
  *last = reply.History[count - 1];
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  encoder.WriteValue(reply);
  return sink.data;
}

codec::Bytes View(const std::string& s) {
  return codec::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void BM_DecodeWholeReply(benchmark::State& state) {
  shared::Message last;
  const std::string stream = ReplyStream(static_cast<std::size_t>(state.range(0)), &last);
  for (auto _ : state) {
    codec::MemorySource source(View(stream));
    codec::StreamDecoder decoder(source);
    shared::GetHistoryReply reply;
    benchmark::DoNotOptimize(decoder.ReadValue(reply));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WalkToTheTail(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  shared::Message last;
  const std::string stream = ReplyStream(count, &last);
  for (auto _ : state) {
    codec::MemorySource source(View(stream));
    codec::StreamDecoder decoder(source);
    HistoryTail tail(count, {last});
    benchmark::DoNotOptimize(tail.ReadFrom(decoder));
    if (!tail.continues()) state.SkipWithError("the tail does not continue");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SkipWholeReply(benchmark::State& state) {
  shared::Message last;
  const std::string stream = ReplyStream(static_cast<std::size_t>(state.range(0)), &last);
  for (auto _ : state) {
    codec::MemorySource source(View(stream));
    codec::StreamDecoder decoder(source);
    benchmark::DoNotOptimize(decoder.SkipValue());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SkipWholeReply)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWholeReply)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkToTheTail)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmorin::client

BENCHMARK_MAIN();
