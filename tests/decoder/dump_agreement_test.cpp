// `velmorin dump`, and walks that pass over parts of a value unreported, read
// exactly what the decoder reads: on every stream of the decoder's case table,
// on hostile streams and on the stored fuzz inputs, they and the decoder
// accept the same streams, fail with the same text and stop at the same byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/decoder_cases.h"
#include "decoder/dump_agreement.h"

namespace velmorin::codec::testing {
namespace {

void ExpectAgreement(const ByteVector& stream, TypeRegistry& registry, const std::string& name) {
  const Bytes bytes(stream.data(), stream.size());
  const StreamReading decoder = DecoderReading(bytes, registry);
  const StreamReading dump = DumpReading(bytes, registry);
  EXPECT_EQ(dump.error, decoder.error) << name;
  EXPECT_EQ(dump.stopped_at, decoder.stopped_at) << name;
  for (PassOver mode : {PassOver::kNowhere, PassOver::kFirstElements}) {
    EXPECT_EQ(WalkReading(bytes, registry, mode), decoder)
        << name << (mode == PassOver::kNowhere ? ", passed over whole" : ", first elements passed");
  }
}

TEST(DumpAgreementTest, EveryStreamOfTheDecoderCaseTable) {
  for (const DecoderCase& c : AllDecoderCases()) {
    TypeRegistry registry;
    if (c.setup) c.setup(registry);
    ExpectAgreement(c.stream, registry, c.name);
  }
}

TEST(DumpAgreementTest, HostileStreams) {
  std::vector<std::pair<std::string, Stream>> streams;
  {
    Stream s;
    s.Message(RecordDesc(66, "Node", {{"Next", 66}}));
    constexpr std::size_t kDepth = 100'000;
    s.Message(Wire().I(66).Raw(ByteVector(kDepth, 0x01)).Raw(ByteVector(kDepth + 1, 0x00)));
    streams.emplace_back("record nested 100,000 deep", s);
  }
  {
    Stream s;
    s.Message(ListDesc(66, "T", 66));
    s.Message(Wire().I(66).U(0).Raw(ByteVector(100'000, 0x01)).U(0));
    streams.emplace_back("list that contains itself", s);
  }
  for (int lists : {9'999, 10'000}) {
    Stream s = ListChain(lists, 66);
    s.Message(Wire().I(66).U(0).U(0));
    s.Message(RecordDesc(64, "R", {{"A", 66}}));
    s.Message(Wire().I(64).U(1).U(0).U(0));
    streams.emplace_back(std::to_string(lists) + " nested lists", s);
  }
  {
    Stream s;
    for (int i = 0; i < 40; ++i) {
      const TypeId next = i + 1 == 40 ? kIntId : 101 + i;
      s.Message(MapDesc(100 + i, "", next, next));
    }
    s.Message(Wire().I(100).U(0).U(2).U(0).U(0).U(0).U(0));
    streams.emplace_back("chain of maps", s);
  }
  {
    Stream s;
    s.Message(ListDesc(66, "", kIntId))
        .Message(MapDesc(67, "", kIntId, kIntId))
        .Message(ArrayDesc(68, "", kIntId, std::int64_t{1} << 62))
        .Message(RecordDesc(65, "Args", {{"L", 66}, {"M", 67}, {"A", 68}}));
    for (int field = 1; field <= 3; ++field) {
      Stream t = s;
      t.Message(Wire().I(65).U(field).U(std::uint64_t{1} << 62).I(1));
      streams.emplace_back("huge count in field " + std::to_string(field), t);
    }
  }
  {
    Stream s;
    s.Message(RecordDesc(65, "Args", {{"Sender", kStringId}, {"X", kInterfaceId}}));
    Wire first;
    first.I(65).U(1).Text("ann").U(1).Text("T");
    first.Raw(RecordDesc(100, "T", {}).bytes());
    s.Message(first);
    for (int i = 1; i < 200; ++i) s.Message(RecordDesc(100 + i, "T", {}));
    s.Message(Wire().I(100).U(1).U(0).U(0));
    s.Message(RecordDesc(150, "T", {}));
    streams.emplace_back("descriptions inside an interface value", s);
  }
  {
    Stream s;
    s.Raw(ByteVector(100, 0x00));
    streams.emplace_back("empty messages", s);
  }
  for (const auto& [name, stream] : streams) {
    TypeRegistry registry;
    ExpectAgreement(stream.bytes(), registry, name);
  }
}

// The stored inputs of the fuzz targets and the kept findings: each file's
// first byte chooses the calls of the decoder targets, the rest is the stream.
TEST(DumpAgreementTest, StoredFuzzInputs) {
  namespace fs = std::filesystem;
  const fs::path fuzz = fs::path(VELMORIN_SOURCE_DIR) / "fuzz";
  std::size_t files = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    if (!fs::is_directory(fuzz / dir)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fuzz / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const ByteVector bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (bytes.empty()) continue;
      ++files;
      TypeRegistry registry;
      ExpectAgreement(ByteVector(bytes.begin() + 1, bytes.end()), registry,
                      entry.path().filename().string());
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace velmorin::codec::testing
