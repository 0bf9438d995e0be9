// The shared test vectors (tests/vectors/vectors.json) against the C++ codec:
// the primitive encodings and length prefixes, the whole exchanges written by
// a client's and a fresh server's encoders and read back by the decoder, and
// the decoder cases, which must be exactly what the decoder case table and
// the decoder give today (tests/vectors/export_decoder_cases rewrites them).
// The Python and TypeScript clients answer to the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "client/history_tail.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "codec/wire_primitives.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"
#include "vectors/case_export.h"

namespace velmorin::vectors {
namespace {

const Json& Vectors() {
  static const Json vectors = [] {
    std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/tests/vectors/vectors.json");
    return Json::parse(in);
  }();
  return vectors;
}

std::vector<std::uint8_t> Bytes(const Json& j) { return FromHex(j.get<std::string>()); }

std::string Hex(const std::string& s) {
  return ToHex(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// The bytes of a step: its messages one after the other.
std::string StepHex(const Json& step) {
  std::string hex;
  for (const Json& m : step["messages"]) hex += m["hex"].get<std::string>();
  return hex;
}

shared::MessageList History(const Json& body) {
  shared::MessageList history;
  for (const Json& m : body["History"]) {
    history.push_back({m["Sender"].get<std::string>(), m["Content"].get<std::string>()});
  }
  return history;
}

TEST(VectorsTest, PrimitiveEncodings) {
  for (const Json& p : Vectors()["primitives"]) {
    std::vector<std::uint8_t> out;
    const std::string kind = p["kind"];
    if (kind == "unsigned") {
      codec::PutUnsigned(out, std::stoull(p["value"].get<std::string>()));
    } else if (kind == "signed") {
      codec::PutSigned(out, std::stoll(p["value"].get<std::string>()));
    } else if (kind == "bool") {
      codec::PutBool(out, p["value"] == "true");
    } else if (kind == "float") {
      codec::PutFloat(out, std::stod(p["value"].get<std::string>()));
    } else if (kind == "text") {
      const std::vector<std::uint8_t> text = Bytes(p["value_hex"]);
      codec::PutText(out, std::string(text.begin(), text.end()));
    } else {
      ADD_FAILURE() << "unknown kind " << kind;
    }
    EXPECT_EQ(ToHex(out), p["hex"]) << p.dump();
  }
  for (const Json& f : Vectors()["frames"]) {
    std::vector<std::uint8_t> out;
    codec::PutUnsigned(out, f["payload_length"].get<std::uint64_t>());
    EXPECT_EQ(ToHex(out), f["prefix_hex"]);
  }
}

// The exchanges in order, then those whose calls are in flight together and
// answered out of order (their steps are in the order the bytes travel).
std::vector<const Json*> AllExchanges() {
  std::vector<const Json*> all;
  for (const char* section : {"exchanges", "pipelined_exchanges"}) {
    for (const Json& exchange : Vectors()[section]) all.push_back(&exchange);
  }
  return all;
}

// Each exchange written by a client's encoder and a fresh server process's
// encoder, and the server's side read back by a client's decoder.
TEST(VectorsTest, ExchangesAreWhatBothEndsWrite) {
  ASSERT_FALSE(Vectors()["pipelined_exchanges"].empty());
  for (const Json* each : AllExchanges()) {
    const Json& exchange = *each;
    SCOPED_TRACE(exchange["name"].get<std::string>());
    codec::TypeRegistry client_types;
    codec::TypeRegistry server_types;
    codec::StringSink client_out;
    codec::StringSink server_out;
    codec::StreamEncoder client(client_out, client_types);
    codec::StreamEncoder server(server_out, server_types);
    std::string server_stream;
    std::vector<const Json*> responses;
    for (const Json& step : exchange["steps"]) {
      if (step["direction"] == "client") {
        const Json& call = step["call"];
        client_out.data.clear();
        ASSERT_FALSE(client.WriteValue(protocol::Request{call["method"], call["seq"]}));
        const Json& args = call["args"];
        if (args.contains("Sender")) {
          ASSERT_FALSE(client.WriteValue(shared::SendMessageArgs{args["Sender"], args["Content"]}));
        } else {
          ASSERT_FALSE(client.WriteValue(shared::GetHistoryArgs{}));
        }
        EXPECT_EQ(Hex(client_out.data), StepHex(step));
        continue;
      }
      const Json& r = step["response"];
      server_out.data.clear();
      ASSERT_FALSE(server.WriteValue(protocol::Response{r["ServiceMethod"], r["Seq"], r["Error"]}));
      const Json& body = r["body"];
      if (body["type"] == "SendMessageReply") {
        shared::SendMessageReply reply;
        reply.Success = body["Success"];
        reply.History = History(body);
        ASSERT_FALSE(server.WriteValue(reply));
      } else if (body["type"] == "GetHistoryReply") {
        shared::GetHistoryReply reply;
        reply.History = History(body);
        ASSERT_FALSE(server.WriteValue(reply));
      } else {
        ASSERT_FALSE(server.WriteValue(protocol::EmptyBody{}));
      }
      EXPECT_EQ(Hex(server_out.data), StepHex(step));
      server_stream += StepHex(step);
      responses.push_back(&r);
    }
    const std::vector<std::uint8_t> bytes = FromHex(server_stream);
    codec::MemorySource source(bytes);
    codec::TypeRegistry reader_types;
    codec::StreamDecoder decoder(source, reader_types);
    for (const Json* r : responses) {
      protocol::Response header;
      ASSERT_FALSE(decoder.ReadValue(header));
      EXPECT_EQ(header, (protocol::Response{(*r)["ServiceMethod"], (*r)["Seq"], (*r)["Error"]}));
      const Json& body = (*r)["body"];
      if (body["type"] == "EmptyBody") {
        protocol::EmptyBody empty;
        EXPECT_FALSE(decoder.ReadValue(empty));
        continue;
      }
      std::vector<shared::Message> got;
      if (body["type"] == "SendMessageReply") {
        shared::SendMessageReply reply;
        ASSERT_FALSE(decoder.ReadValue(reply));
        EXPECT_EQ(reply.Success, body["Success"].get<bool>());
        for (std::size_t i = 0; i < reply.History.size(); ++i) got.push_back(reply.History[i]);
      } else {
        shared::GetHistoryReply reply;
        ASSERT_FALSE(decoder.ReadValue(reply));
        for (std::size_t i = 0; i < reply.History.size(); ++i) got.push_back(reply.History[i]);
      }
      ASSERT_EQ(got.size(), body["History"].size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Sender, body["History"][i]["Sender"]);
        EXPECT_EQ(got[i].Content, body["History"][i]["Content"]);
      }
    }
  }
}

// The messages of a stream, each with its length prefix.
std::vector<std::string> Frames(const std::string& stream) {
  std::vector<std::string> frames;
  const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t at = 0;
  while (at < stream.size()) {
    std::uint64_t length = 0;
    std::size_t prefix = 1;
    if (p[at] < 0x80) {
      length = p[at];
    } else {
      const std::size_t n = 256 - p[at];
      for (std::size_t i = 0; i < n; ++i) length = length << 8 | p[at + 1 + i];
      prefix += n;
    }
    frames.push_back(stream.substr(at, prefix + length));
    at += prefix + length;
  }
  return frames;
}

// Writes the value a message entry's "write" names, of the type it names.
Error WriteNamed(codec::StreamEncoder& encoder, const std::string& type, const Json& value) {
  if (type == "Request") {
    return encoder.WriteValue(protocol::Request{value.value("ServiceMethod", std::string()),
                                                value.value("Seq", std::uint64_t{0})});
  }
  if (type == "Response") {
    return encoder.WriteValue(protocol::Response{value.value("ServiceMethod", std::string()),
                                                 value.value("Seq", std::uint64_t{0}),
                                                 value.value("Error", std::string())});
  }
  if (type == "SendMessageArgs") {
    return encoder.WriteValue(shared::SendMessageArgs{value.value("Sender", std::string()),
                                                      value.value("Content", std::string())});
  }
  if (type == "GetHistoryArgs") return encoder.WriteValue(shared::GetHistoryArgs{});
  if (type == "EmptyBody") return encoder.WriteValue(protocol::EmptyBody{});
  if (type == "SendMessageReply") {
    shared::SendMessageReply reply;
    reply.Success = value.value("Success", false);
    if (value.contains("History")) reply.History = History(value);
    return encoder.WriteValue(reply);
  }
  if (type == "GetHistoryReply") {
    shared::GetHistoryReply reply;
    if (value.contains("History")) reply.History = History(value);
    return encoder.WriteValue(reply);
  }
  if (type == "uint")
    return encoder.WriteValue(value.is_number() ? value.get<std::uint64_t>() : std::uint64_t{0});
  if (type == "string") {
    return encoder.WriteValue(value.is_string() ? value.get<std::string>() : std::string());
  }
  ADD_FAILURE() << "unknown type " << type << " in a message entry";
  return {};
}

// Every message entry is what a fresh process's encoder writes for the value
// its "write" names: on a new stream that has first carried one value of each
// type in "stream_before", the message numbered "message" (from 0) of those
// that writing the value puts on the stream.
TEST(VectorsTest, MessagesAreWhatTheEncoderWrites) {
  for (const Json& m : Vectors()["messages"]) {
    SCOPED_TRACE(m["what"].get<std::string>());
    ASSERT_TRUE(m.contains("write"));
    const Json& w = m["write"];
    codec::TypeRegistry types;
    codec::StringSink out;
    codec::StreamEncoder encoder(out, types);
    for (const Json& before : w["stream_before"]) {
      ASSERT_FALSE(WriteNamed(encoder, before, Json::object()));
    }
    out.data.clear();
    ASSERT_FALSE(WriteNamed(encoder, w["type"], w["value"]));
    const std::vector<std::string> frames = Frames(out.data);
    const auto index = w["message"].get<std::size_t>();
    ASSERT_LT(index, frames.size());
    EXPECT_EQ(Hex(frames[index]), m["hex"]);
  }
}

// Every listed message is one whole frame: its prefix gives its length.
TEST(VectorsTest, MessagesAreWholeFrames) {
  for (const Json& m : Vectors()["messages"]) {
    const std::vector<std::uint8_t> bytes = Bytes(m["hex"]);
    ASSERT_FALSE(bytes.empty());
    ASSERT_LT(bytes[0], 0x80) << m["what"];  // every example is shorter than 128 bytes
    EXPECT_EQ(bytes.size(), std::size_t{bytes[0]} + 1) << m["what"];
  }
}

// Streams a conforming server written otherwise might send: other numbering,
// names and field order, extra fields of other kinds, descriptions early and
// inside values.
TEST(VectorsTest, ClientCasesAreWhatTheDecoderGives) {
  using codec::testing::Target;
  std::map<std::string, Target> targets;
  for (Target t : {Target::kResponse, Target::kSendReply, Target::kGetReply, Target::kEmptyBody,
                   Target::kSkip}) {
    targets.emplace(std::string(TargetName(t)), t);
  }
  ASSERT_FALSE(Vectors()["client_cases"].empty());
  for (const Json& c : Vectors()["client_cases"]) {
    std::vector<Target> script;
    for (const Json& call : c["calls"]) script.push_back(targets.at(call["target"]));
    codec::TypeRegistry registry;
    const std::vector<std::string> got =
        codec::testing::RunAllAtOnce(Bytes(c["stream"]), script, registry);
    ASSERT_EQ(got.size(), c["calls"].size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c["calls"][i]["expect"]) << c["name"] << ", call " << i;
    }
  }
}

// The same streams with every history reply read by the client's history
// tail (from index 0, nothing held): the same messages, and the same Success.
TEST(VectorsTest, ClientCasesRepliesReadByTheHistoryTail) {
  using codec::testing::Target;
  for (const Json& c : Vectors()["client_cases"]) {
    const std::vector<std::uint8_t> stream = Bytes(c["stream"]);
    codec::MemorySource source(codec::Bytes(stream.data(), stream.size()));
    codec::TypeRegistry registry;
    codec::StreamDecoder decoder(source, registry);
    for (std::size_t i = 0; i < c["calls"].size(); ++i) {
      const Json& call = c["calls"][i];
      const std::string target = call["target"];
      const std::string expect = call["expect"];
      std::string got;
      if ((target == "GetHistoryReply" || target == "SendMessageReply") &&
          expect.rfind("error: ", 0) != 0) {
        client::HistoryTail tail;
        const Error e = tail.ReadFrom(decoder);
        ASSERT_FALSE(e) << c["name"] << ", call " << i << ": " << e.text();
        shared::SendMessageReply sent{tail.success(), {}};
        for (const shared::Message& m : tail.messages()) sent.History.push_back(m);
        const shared::GetHistoryReply history{sent.History};
        got = target == "GetHistoryReply"
                  ? codec::testing::Render(codec::TypeOf<shared::GetHistoryReply>(), &history)
                  : codec::testing::Render(codec::TypeOf<shared::SendMessageReply>(), &sent);
      } else {
        const Target t = target == "Response"           ? Target::kResponse
                         : target == "EmptyBody"        ? Target::kEmptyBody
                         : target == "SendMessageReply" ? Target::kSendReply
                         : target == "GetHistoryReply"  ? Target::kGetReply
                                                        : Target::kSkip;
        codec::testing::AnyValue value = codec::testing::MakeTarget(t);
        const Error e = t == Target::kSkip ? decoder.SkipValue()
                                           : decoder.ReadValue(*value.type, value.value.get());
        got = codec::testing::Outcome(e, value, t == Target::kSkip);
      }
      EXPECT_EQ(got, expect) << c["name"] << ", call " << i;
    }
  }
}

TEST(VectorsTest, DecoderCasesAreTheTablesOutcomes) {
  const Json& stored = Vectors()["decoder_cases"];
  const Json now = ExportDecoderCases();
  ASSERT_EQ(stored.size(), now.size())
      << "regenerate with export_decoder_cases tests/vectors/vectors.json";
  for (std::size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(stored[i], now[i]) << "case " << i << " (" << now[i]["name"]
                                 << "): regenerate with export_decoder_cases";
  }
  EXPECT_EQ(Vectors()["builtin_names"], ExportBuiltinNames());
}

}  // namespace
}  // namespace velmorin::vectors
