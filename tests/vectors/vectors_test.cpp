// The shared test vectors (tests/vectors/vectors.json) against the C++ codec:
// the primitive encodings and length prefixes, the whole exchanges written by
// a client's and a fresh server's encoders and read back by the decoder, and
// the decoder cases, which must be exactly what the decoder case table and
// the decoder give today (tests/vectors/export_decoder_cases rewrites them).
// The Python and TypeScript clients answer to the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "client/history_tail.h"
#include "codec/byte_io.h"
#include "codec/description_records.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"
#include "codec/wire_primitives.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"
#include "vectors/case_export.h"

namespace velmorin::vectors {
namespace {

// The parsed vectors file, read on first use and held in a static for the rest of the process, so
// the references and pointers that the tests take into it stay valid.
const Json& Vectors() {
  static const Json vectors = [] {
    std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/tests/vectors/vectors.json");
    return Json::parse(in);
  }();
  return vectors;
}

// Decodes a hex string of the vectors file; a JSON value that is not a string cannot be read this
// way.
std::vector<std::uint8_t> Bytes(const Json& j) { return FromHex(j.get<std::string>()); }

// The sink holds its output as chars. Converting each to uint8_t keeps the value modulo 256, so a
// char of -1 is written as ff whether or not char is signed.
std::string Hex(const std::string& s) {
  return ToHex(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// The bytes of a step: its messages one after the other.
std::string StepHex(const Json& step) {
  // Joined because one step can hold several messages, and the encoder's output for the step is
  // compared as one run of bytes.
  std::string hex;
  for (const Json& m : step["messages"]) hex += m["hex"].get<std::string>();
  return hex;
}

// Rebuilds the history of a reply body in the order of the file; the encoders are given this list,
// so the order shows in the bytes.
shared::MessageList History(const Json& body) {
  shared::MessageList history;
  for (const Json& m : body["History"]) {
    history.push_back({m["Sender"].get<std::string>(), m["Content"].get<std::string>()});
  }
  return history;
}

TEST(VectorsTest, PrimitiveEncodings) {
  // Values are kept as text and converted here: stoull and stoll cover the whole 64-bit range,
  // where a JSON number read as a double would lose digits above 2^53.
  for (const Json& p : Vectors()["primitives"]) {
    std::vector<std::uint8_t> out;
    const std::string kind = p["kind"];
    if (kind == "unsigned") {
      codec::PutUnsigned(out, std::stoull(p["value"].get<std::string>()));
    } else if (kind == "signed") {
      codec::PutSigned(out, std::stoll(p["value"].get<std::string>()));
    } else if (kind == "bool") {
      // Only the exact text "true" encodes as true; any other text gives false.
      codec::PutBool(out, p["value"] == "true");
    } else if (kind == "float") {
      codec::PutFloat(out, std::stod(p["value"].get<std::string>()));
    } else if (kind == "text") {
      // Text comes as hex so that a vector can hold bytes JSON strings cannot carry directly, such
      // as invalid UTF-8.
      const std::vector<std::uint8_t> text = Bytes(p["value_hex"]);
      codec::PutText(out, std::string(text.begin(), text.end()));
    } else {
      // A non-fatal failure: the loop goes on, and the comparison below then sees an empty output
      // for this entry.
      ADD_FAILURE() << "unknown kind " << kind;
    }
    EXPECT_EQ(ToHex(out), p["hex"]) << p.dump();
  }
  // A frame's length prefix is the plain unsigned encoding of its payload length, so no payload
  // has to be built to check it.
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
    // Below 0x80 the prefix is a single byte that is the payload length itself. A first byte of
    // 0x05 therefore means five more bytes, six in total, which is the sum checked next.
    ASSERT_LT(bytes[0], 0x80) << m["what"];  // every example is shorter than 128 bytes
    EXPECT_EQ(bytes.size(), std::size_t{bytes[0]} + 1) << m["what"];
  }
}

// Streams a conforming server written otherwise might send: other numbering,
// names and field order, extra fields of other kinds, descriptions early and
// inside values.
TEST(VectorsTest, ClientCasesAreWhatTheDecoderGives) {
  using codec::testing::Target;
  // Maps the target names used in the file to the enum through TargetName, so the spelling is kept
  // in one place. A name missing here makes at() throw below, which fails the test.
  std::map<std::string, Target> targets;
  for (Target t : {Target::kResponse, Target::kSendReply, Target::kGetReply, Target::kEmptyBody,
                   Target::kSkip}) {
    targets.emplace(std::string(TargetName(t)), t);
  }
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(Vectors()["client_cases"].empty());
  for (const Json& c : Vectors()["client_cases"]) {
    std::vector<Target> script;
    for (const Json& call : c["calls"]) script.push_back(targets.at(call["target"]));
    // One registry for the whole script of a case: its calls read a single stream, but no case
    // sees the types of another.
    codec::TypeRegistry registry;
    const std::vector<std::string> got =
        codec::testing::RunAllAtOnce(Bytes(c["stream"]), script, registry);
    // Checked first because the loop pairs results with expectations by index.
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
    // The decoder spans all calls of the case, so each call starts where the one before it
    // stopped; reading a call with the wrong target would upset the rest.
    codec::StreamDecoder decoder(source, registry);
    for (std::size_t i = 0; i < c["calls"].size(); ++i) {
      const Json& call = c["calls"][i];
      const std::string target = call["target"];
      const std::string expect = call["expect"];
      std::string got;
      // Only replies expected to succeed go through the tail. A result starting with "error: " is
      // the generic decoder's own wording, so those calls take the other branch.
      if ((target == "GetHistoryReply" || target == "SendMessageReply") &&
          expect.rfind("error: ", 0) != 0) {
        client::HistoryTail tail;
        const Error e = tail.ReadFrom(decoder);
        ASSERT_FALSE(e) << c["name"] << ", call " << i << ": " << e.text();
        // The tail's messages are put back into the ordinary reply types so that Render gives text
        // comparable with the stored result. For GetHistoryReply only the history is used, and
        // success is left out.
        shared::SendMessageReply sent{tail.success(), {}};
        for (const shared::Message& m : tail.messages()) sent.History.push_back(m);
        const shared::GetHistoryReply history{sent.History};
        got = target == "GetHistoryReply"
                  ? codec::testing::Render(codec::TypeOf<shared::GetHistoryReply>(), &history)
                  : codec::testing::Render(codec::TypeOf<shared::SendMessageReply>(), &sent);
      } else {
        // A name not listed here falls through to kSkip, unlike in the test above, where at()
        // would throw.
        const Target t = target == "Response"           ? Target::kResponse
                         : target == "EmptyBody"        ? Target::kEmptyBody
                         : target == "SendMessageReply" ? Target::kSendReply
                         : target == "GetHistoryReply"  ? Target::kGetReply
                                                        : Target::kSkip;
        codec::testing::AnyValue value = codec::testing::MakeTarget(t);
        // Skipping reads past a value without storing it, so Outcome is told whether value was
        // filled.
        const Error e = t == Target::kSkip ? decoder.SkipValue()
                                           : decoder.ReadValue(*value.type, value.value.get());
        got = codec::testing::Outcome(e, value, t == Target::kSkip);
      }
      EXPECT_EQ(got, expect) << c["name"] << ", call " << i;
    }
  }
}

TEST(VectorsTest, DecoderCasesAreTheTablesOutcomes) {
  // The stored outcomes are compared with ones produced now by position, so a case moved within
  // the table fails just as a changed one does.
  const Json& stored = Vectors()["decoder_cases"];
  const Json now = ExportDecoderCases();
  // Fatal, since a differing count would make the indexing below run past the stored cases or
  // leave some uncompared.
  ASSERT_EQ(stored.size(), now.size())
      << "regenerate with export_decoder_cases tests/vectors/vectors.json";
  for (std::size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(stored[i], now[i]) << "case " << i << " (" << now[i]["name"]
                                 << "): regenerate with export_decoder_cases";
  }
  EXPECT_EQ(Vectors()["builtin_names"], ExportBuiltinNames());
}

// ---- the wire-format document against the vectors and the codec -----------

const std::string& Document() {
  static const std::string text = [] {
    std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/docs/protocol.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

// The rows of the table between `<!-- begin -->` and `<!-- end -->` marks:
// each row's first and second cells.
std::vector<std::pair<std::string, std::string>> TableRows(std::string_view begin,
                                                           std::string_view end) {
  const std::string& doc = Document();
  const std::size_t from = doc.find(begin);
  const std::size_t to = doc.find(end, from);
  std::vector<std::pair<std::string, std::string>> rows;
  if (from == std::string::npos || to == std::string::npos) return rows;
  std::istringstream table(doc.substr(from, to - from));
  std::string line;
  while (std::getline(table, line)) {
    // | first | second |
    if (!line.starts_with("| `")) continue;
    const std::size_t first_end = line.find(" | ");
    const std::size_t second_end = line.rfind(" |");
    if (first_end == std::string::npos || second_end <= first_end) continue;
    rows.emplace_back(line.substr(2, first_end - 2),
                      line.substr(first_end + 3, second_end - first_end - 3));
  }
  return rows;
}

// An error text pattern of the document's table as a regular expression:
// the parts in braces stand for data of the kind their name says.
std::optional<std::regex> PatternRegex(const std::string& pattern) {
  static const std::map<std::string, std::string> kParts = {
      {"N", "[0-9]+"}, {"M", "[0-9]+"}, {"SIZE", "[0-9]+"}, {"FIELD", "[^\"]*"}, {"RECORD", ".*"},
      {"BARE", ".+"},  {"LOCAL", ".+"}, {"WIRE", ".+"},     {"NAME", ".+"},
  };
  std::string re;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      if (close == std::string::npos) return std::nullopt;
      const auto part = kParts.find(pattern.substr(i + 1, close - i - 1));
      if (part == kParts.end()) return std::nullopt;
      re += "(" + part->second + ")";
      i = close;
    } else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  return std::regex(re);
}

// Every failure text the vectors expect is a row of the document's table of
// error texts, its data in the places the row gives.
TEST(DocumentTest, EveryExpectedErrorTextIsARowOfTheTable) {
  std::vector<std::pair<std::string, std::regex>> patterns;
  for (const auto& [cell, when] :
       TableRows("<!-- error texts -->", "<!-- end of error texts -->")) {
    ASSERT_TRUE(cell.size() > 2 && cell.starts_with('`') && cell.ends_with('`')) << cell;
    const std::string pattern = cell.substr(1, cell.size() - 2);
    const std::optional<std::regex> re = PatternRegex(pattern);
    ASSERT_TRUE(re.has_value()) << "a part in braces the test does not know: " << pattern;
    patterns.emplace_back(pattern, *re);
  }
  ASSERT_GE(patterns.size(), 30u);
  std::size_t checked = 0;
  for (const char* section : {"decoder_cases", "client_cases"}) {
    for (const Json& c : Vectors()[section]) {
      for (const Json& call : c["calls"]) {
        if (!call.contains("expect")) continue;
        const std::string expect = call["expect"];
        if (!expect.starts_with("error: ")) continue;
        const std::string text = expect.substr(7);
        bool found = false;
        for (const auto& [pattern, re] : patterns) found = found || std::regex_match(text, re);
        EXPECT_TRUE(found) << c["name"] << ": \"" << text << "\" is no row of the table";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

// The storage sizes of the document's table are those the reader counts.
TEST(DocumentTest, StorageSizesAreTheReaders) {
  std::map<std::string, const codec::TypeInfo*> types = {
      {"bool", &codec::TypeOf<bool>()},
      {"int8", &codec::TypeOf<std::int8_t>()},
      {"uint8", &codec::TypeOf<std::uint8_t>()},
      {"int16", &codec::TypeOf<std::int16_t>()},
      {"uint16", &codec::TypeOf<std::uint16_t>()},
      {"int32", &codec::TypeOf<std::int32_t>()},
      {"uint32", &codec::TypeOf<std::uint32_t>()},
      {"float32", &codec::TypeOf<float>()},
      {"int64", &codec::TypeOf<std::int64_t>()},
      {"uint64", &codec::TypeOf<std::uint64_t>()},
      {"float64", &codec::TypeOf<double>()},
      {"string", &codec::TypeOf<std::string>()},
      {"[]uint8", &codec::TypeOf<std::vector<std::uint8_t>>()},
      {"[]string", &codec::TypeOf<std::vector<std::string>>()},
      {"shared.Message", &codec::TypeOf<shared::Message>()},
      {"shared.SendMessageArgs", &codec::TypeOf<shared::SendMessageArgs>()},
      {"callserver.Request", &codec::TypeOf<protocol::Request>()},
      {"callserver.Response", &codec::TypeOf<protocol::Response>()},
      {"codec.CommonDescription", &codec::TypeOf<codec::CommonDescription>()},
      {"codec.FieldDescription", &codec::TypeOf<codec::FieldDescription>()},
      {"codec.ArrayDescription", &codec::TypeOf<codec::ArrayDescription>()},
      {"codec.SliceDescription", &codec::TypeOf<codec::SliceDescription>()},
      {"codec.MapDescription", &codec::TypeOf<codec::MapDescription>()},
      {"codec.StructDescription", &codec::TypeOf<codec::StructDescription>()},
      {"codec.CustomDescription", &codec::TypeOf<codec::CustomDescription>()},
  };
  std::size_t named = 0;
  for (const auto& [cell, size] :
       TableRows("<!-- storage sizes -->", "<!-- end of storage sizes -->")) {
    // A cell may name several types: `int8`, `uint8`.
    std::istringstream names(cell);
    std::string name;
    while (std::getline(names, name, '`')) {
      if (name.empty() || name.starts_with(",") || name.starts_with(" ")) continue;
      const auto it = types.find(name);
      ASSERT_NE(it, types.end()) << "the table names a type the test does not know: " << name;
      EXPECT_EQ(std::to_string(it->second->size), size) << name;
      EXPECT_EQ(codec::LocalTypeName(*it->second), name);
      ++named;
    }
  }
  EXPECT_EQ(named, types.size());
}

// The byte dumps of the pipelined walk-through are the steps of the vectors'
// pipelined exchange: each dump follows a comment naming the exchange and step.
TEST(DocumentTest, PipelinedDumpsAreTheirSteps) {
  const std::regex mark(
      "<!-- pipelined vector: \"([^\"]+)\", step ([0-9]+) -->\\n```\\n([^`]*)```");
  std::map<std::string, const Json*> exchanges;
  for (const Json& e : Vectors()["pipelined_exchanges"]) exchanges[e["name"]] = &e;
  const std::string& doc = Document();
  std::size_t dumps = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), mark); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    ASSERT_TRUE(exchanges.contains(name)) << name;
    const Json& step = (*exchanges[name])["steps"][std::stoul((*it)[2])];
    EXPECT_EQ(ToHex(FromHex((*it)[3].str())), StepHex(step)) << name << ", step " << (*it)[2];
    ++dumps;
  }
  EXPECT_EQ(dumps, 4u);
}

}  // namespace
}  // namespace velmorin::vectors
