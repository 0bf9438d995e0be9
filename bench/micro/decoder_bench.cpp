// Speed of the value stream decoder: argument records read from a stream
// whose descriptions have already arrived (the steady state of a
// connection), with short and 4 KiB texts; the same values dropped with
// SkipValue; and the first request of a new connection, which also takes in
// the descriptions and builds the plans.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::codec {
namespace {

// A client's stream: the header and argument descriptions, then `count`
// request pairs (header, SendMessageArgs) whose content is `text_size` bytes.
struct ClientStream {
  std::string bytes;
  std::size_t first_pair_end = 0;  // where the second pair begins
  std::size_t pair_size = 0;       // bytes of one header and argument
};

ClientStream MakeStream(std::size_t text_size, int count) {
  TypeRegistry registry;
  StringSink sink;
  StreamEncoder encoder(sink, registry);
  ClientStream out;
  for (int i = 0; i < count; ++i) {
    protocol::Request request{"ChatServer.SendMessage", static_cast<std::uint64_t>(i + 1)};
    shared::SendMessageArgs args{"ann", std::string(text_size, 'x')};
    const std::size_t before = sink.data.size();
    encoder.WriteValue(request);
    encoder.WriteValue(args);
    if (i == 0) out.first_pair_end = sink.data.size();
    if (i == 1) out.pair_size = sink.data.size() - before;
  }
  out.bytes = std::move(sink.data);
  return out;
}

Bytes View(const std::string& s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void BM_ReadRequests(benchmark::State& state) {
  const std::size_t text_size = static_cast<std::size_t>(state.range(0));
  const ClientStream stream = MakeStream(text_size, 256);
  MemorySource source(View(stream.bytes));
  StreamDecoder decoder(source);
  protocol::Request request;
  shared::SendMessageArgs args;
  decoder.ReadValue(request);
  decoder.ReadValue(args);
  for (auto _ : state) {
    if (source.remaining() == 0) source.Seek(stream.first_pair_end);
    request = {};
    args = {};
    if (decoder.ReadValue(request) || decoder.ReadValue(args)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(args.Content.data());
  }
  state.SetItemsProcessed(state.iterations());  // one request: header and argument
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.pair_size));
}
BENCHMARK(BM_ReadRequests)->Arg(8)->Arg(4096);

void BM_ReadArguments(benchmark::State& state) {
  const std::size_t text_size = static_cast<std::size_t>(state.range(0));
  // Argument values only, behind one description.
  TypeRegistry registry;
  StringSink sink;
  StreamEncoder encoder(sink, registry);
  shared::SendMessageArgs value{"ann", std::string(text_size, 'x')};
  encoder.WriteValue(value);
  const std::size_t first_end = sink.data.size();
  for (int i = 0; i < 255; ++i) encoder.WriteValue(value);
  const std::size_t value_size = (sink.data.size() - first_end) / 255;
  MemorySource source(View(sink.data));
  StreamDecoder decoder(source);
  shared::SendMessageArgs args;
  decoder.ReadValue(args);
  for (auto _ : state) {
    if (source.remaining() == 0) source.Seek(first_end);
    args = {};
    if (decoder.ReadValue(args)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(args.Content.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value_size));
}
BENCHMARK(BM_ReadArguments)->Arg(8)->Arg(4096);

void BM_SkipRequests(benchmark::State& state) {
  const std::size_t text_size = static_cast<std::size_t>(state.range(0));
  const ClientStream stream = MakeStream(text_size, 256);
  MemorySource source(View(stream.bytes));
  StreamDecoder decoder(source);
  decoder.SkipValue();
  decoder.SkipValue();
  for (auto _ : state) {
    if (source.remaining() == 0) source.Seek(stream.first_pair_end);
    if (decoder.SkipValue() || decoder.SkipValue()) {
      state.SkipWithError("skipping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.pair_size));
}
BENCHMARK(BM_SkipRequests)->Arg(8)->Arg(4096);

// A new connection: descriptions taken in and plans built for its first request.
void BM_FirstRequestOfAConnection(benchmark::State& state) {
  const ClientStream stream = MakeStream(8, 1);
  for (auto _ : state) {
    MemorySource source(View(stream.bytes));
    StreamDecoder decoder(source);
    protocol::Request request;
    shared::SendMessageArgs args;
    if (decoder.ReadValue(request) || decoder.ReadValue(args)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(args.Content.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.bytes.size()));
}
BENCHMARK(BM_FirstRequestOfAConnection);

}  // namespace
}  // namespace velmorin::codec

BENCHMARK_MAIN();
