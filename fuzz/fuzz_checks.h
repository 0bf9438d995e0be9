// What the decoder fuzz targets check of one input, as functions that the
// targets call and that the tests replay on every kept finding
// (fuzz/regressions/<target>/). Each returns an empty string when the input
// behaves, and otherwise says what went wrong.
//
// An input's first byte chooses the calls (fuzz_script.h); the rest is the
// peer's stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/counted_history.h"
#include "decoder/dump_agreement.h"
#include "fuzz/fuzz_script.h"

namespace velmorin::fuzz {

// The stream read value after value as history replies, into a history that
// keeps its messages and into one that counts them (which passes over runs of
// well-formed messages): the same outcomes, the same counts, the same bytes
// taken.
inline std::string CheckCountedHistory(const codec::testing::ByteVector& stream) {
  codec::MemorySource kept_source(stream), counted_source(stream);
  codec::StreamDecoder kept(kept_source), counted(counted_source);
  for (std::size_t i = 0; kept_source.remaining() > 0; ++i) {
    const std::uint64_t before = kept_source.Tell();
    shared::GetHistoryReply a;
    codec::testing::CountedReply b;
    const Error ea = kept.ReadValue(a);
    const Error eb = counted.ReadValue(b);
    const std::string kept_outcome = ea ? "error: " + ea.text() : std::to_string(a.History.size());
    const std::string counted_outcome =
        eb ? "error: " + eb.text() : std::to_string(b.History.count);
    if (kept_outcome != counted_outcome || kept_source.Tell() != counted_source.Tell()) {
      return "history " + std::to_string(i) + ": kept \"" + kept_outcome + "\", counted \"" +
             counted_outcome + "\"";
    }
    if (kept_source.Tell() == before) break;
  }
  return {};
}

// The stream read call after call the way the serving loop reads it
// (headers, argument records, dropped values), then as records with a field
// of every local kind: every call takes a byte unless the stream has ended,
// never waits for input, and fails only with a decoder text. Then read as
// history replies kept and counted (CheckCountedHistory).
inline std::string CheckDecoderCalls(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const codec::testing::ByteVector stream(data + 1, data + size);
  std::vector<std::string> outcomes;
  for (int pass = 0; pass < 2; ++pass) {
    codec::MemorySource source(stream);
    codec::StreamDecoder decoder(source);
    for (std::size_t i = 0; source.remaining() > 0; ++i) {
      const Target t = pass == 0 ? CallOf(data[0], i) : Target::kProbe;
      codec::testing::AnyValue value = codec::testing::MakeTarget(t);
      const std::uint64_t before = source.Tell();
      Error e = t == Target::kSkip ? decoder.SkipValue()
                                   : decoder.ReadValue(*value.type, value.value.get());
      if (decoder.NeedsInput()) return "call " + std::to_string(i) + " asked for more input";
      if (source.Tell() == before) return "call " + std::to_string(i) + " took no byte";
      outcomes.push_back(codec::testing::Outcome(e, value, t == Target::kSkip));
    }
  }
  if (std::string unknown = UnknownText(outcomes); !unknown.empty()) return unknown;
  return CheckCountedHistory(stream);
}

// The stream given all at once and one byte at a time: a call that runs out
// of input must take no effect, so both ways give the same outcomes.
inline std::string CheckPendingEquivalence(const std::uint8_t* data, std::size_t size) {
  // Each call is repeated after every byte: keep the inputs short.
  if (size == 0 || size > 600) return {};
  const codec::testing::ByteVector stream(data + 1, data + size);
  const std::vector<Target> script = Script(data[0], size / 2 + 2);
  codec::TypeRegistry& registry = codec::TypeRegistry::Process();
  const auto whole = codec::testing::RunAllAtOnce(stream, script, registry);
  const auto bytewise = codec::testing::RunByteByByte(stream, script, registry);
  if (std::string unknown = UnknownText(whole); !unknown.empty()) return unknown;
  for (std::size_t i = 0; i < whole.size() && i < bytewise.size(); ++i) {
    if (whole[i] != bytewise[i]) {
      return "call " + std::to_string(i) + ": all at once \"" + whole[i] + "\", byte by byte \"" +
             bytewise[i] + "\"";
    }
  }
  return whole.size() == bytewise.size() ? std::string() : "different numbers of calls";
}

// `velmorin dump`, walks that pass over parts of values, and the decoder read
// the stream alike: the same acceptance, the same text, the same byte where
// reading stopped.
inline std::string CheckDumpAgreement(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  codec::TypeRegistry registry;
  const codec::Bytes stream(data + 1, size - 1);
  const codec::testing::StreamReading decoder = codec::testing::DecoderReading(stream, registry);
  const auto fault = [&](const char* who, const codec::testing::StreamReading& other) {
    return "decoder: \"" + decoder.error + "\" at " + std::to_string(decoder.stopped_at) + "; " +
           who + ": \"" + other.error + "\" at " + std::to_string(other.stopped_at);
  };
  const codec::testing::StreamReading dump = codec::testing::DumpReading(stream, registry);
  if (!(decoder == dump)) return fault("dump", dump);
  using codec::testing::PassOver;
  const auto passed = codec::testing::WalkReading(stream, registry, PassOver::kNowhere);
  if (!(decoder == passed)) return fault("walk passing over whole values", passed);
  const auto firsts = codec::testing::WalkReading(stream, registry, PassOver::kFirstElements);
  if (!(decoder == firsts)) return fault("walk passing over first elements", firsts);
  return {};
}

}  // namespace velmorin::fuzz
