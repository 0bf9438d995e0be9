// Types nested as deep as the limits allow and one level more, types that
// contain themselves with values nested a million levels deep, and a flood of
// type descriptions: each is answered (or refused with its text), and the
// server's stack and memory do not follow the peer's nesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/decoder_test_support.h"
#include "tests/hostile/hostile_fixture.h"
#include "tests/hostile/peer_streams.h"

namespace velmorin::hostile {
namespace {

using codec::testing::ListDesc;
using codec::testing::MapDesc;
using codec::testing::RecordDesc;
using codec::testing::RecordOut;
using codec::testing::Stream;
using codec::testing::Wire;

constexpr std::int64_t kInt = 2;
constexpr std::int64_t kUint = 3;
constexpr std::int64_t kString = 6;
constexpr std::int64_t kHeaderId = 64;

// The peer's header record, described as 64, and one header value.
Stream& Header(Stream& s, std::string_view method, std::uint64_t seq, bool describe) {
  if (describe)
    s.Message(RecordDesc(kHeaderId, "Request", {{"ServiceMethod", kString}, {"Seq", kUint}}));
  Wire w;
  w.I(kHeaderId);
  RecordOut header(w);
  header.Field(0).Text(method);
  header.Field(1).U(seq);
  header.End();
  return s.Message(w);
}

// An argument record {Sender, Content, Extra} described as `id`, where Extra
// has the type `extra`, and a value of it whose Extra is `extra_value`.
void ArgsWithExtra(Stream& s, std::int64_t id, std::int64_t extra, const std::string& sender,
                   const std::string& content, const Wire& extra_value) {
  s.Message(RecordDesc(id, "Args", {{"Sender", kString}, {"Content", kString}, {"Extra", extra}}));
  Wire w;
  w.I(id);
  RecordOut args(w);
  args.Field(0).Text(sender);
  args.Field(1).Text(content);
  args.Field(2).Raw(extra_value.bytes());
  // No terminator: the end of the message ends every record still open.
  s.Message(w);
}

// `levels` list types, each the list of the one before, around an integer;
// described as ids first..first+levels-1. Returns the outermost id.
std::int64_t NestedLists(Stream& s, std::int64_t first, int levels) {
  std::int64_t elem = kInt;
  for (int i = 0; i < levels; ++i) {
    s.Message(ListDesc(first + i, "", elem));
    elem = first + i;
  }
  return elem;
}

// A value of `levels` nested lists of one element each, around an integer.
Wire NestedListValue(int levels) {
  Wire w;
  for (int i = 0; i < levels; ++i) w.U(1);
  w.I(-7);
  return w;
}

class NestingTest : public HostileTest {
 protected:
  // Sends `stream`, ends it, and reads what the server answered before it
  // closed the connection.
  ResponsesRead Exchange(const Stream& stream) {
    auto peer = Connect();
    if (!peer) return {};
    const auto& bytes = stream.bytes();
    EXPECT_TRUE(peer->SendBytes(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    peer->ShutdownWrite();
    return ReadResponses(peer->ReceiveUntilClosed());
  }
  // Expects one successful SendMessage, and remembers its message.
  void ExpectStored(const Stream& stream, const std::string& sender, const std::string& content) {
    const ResponsesRead got = Exchange(stream);
    EXPECT_EQ(got.broken, "");
    EXPECT_EQ(got.ok, 1) << got.first_error;
    if (got.ok == 1) {
      Remember({sender, content});
      ++stdout_lines_;
    }
  }
  void ExpectRefused(const Stream& stream, const std::string& error) {
    const ResponsesRead got = Exchange(stream);
    EXPECT_EQ(got.broken, "");
    EXPECT_EQ(got.ok, 0);
    EXPECT_EQ(got.errors, 1);
    EXPECT_EQ(got.first_error, error);
  }
};

TEST_F(NestingTest, ListTypesNestedToTheLimitAndOneLevelMore) {
  const std::size_t resident_before = SettledResident();
  {
    Stream s;
    Header(s, "ChatServer.SendMessage", 1, true);
    const std::int64_t deep = NestedLists(s, 65, 9999);
    ArgsWithExtra(s, 65 + 9999, deep, "deep", "9999 lists", NestedListValue(9999));
    ExpectStored(s, "deep", "9999 lists");
  }
  {
    Stream s;
    Header(s, "ChatServer.SendMessage", 2, true);
    const std::int64_t deep = NestedLists(s, 65, 10000);
    ArgsWithExtra(s, 65 + 10000, deep, "deep", "10000 lists", NestedListValue(10000));
    ExpectRefused(s, "invalid nesting depth");
  }
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
}

TEST_F(NestingTest, TypesThatContainThemselvesWithValuesAMillionLevelsDeep) {
  constexpr int kLevels = 1000000;
  const std::size_t resident_before = SettledResident();
  {  // L = []L
    Stream s;
    Header(s, "ChatServer.SendMessage", 1, true);
    s.Message(ListDesc(65, "Loop", 65));
    Wire value;
    for (int i = 0; i < kLevels; ++i) value.U(1);
    value.U(0);
    ArgsWithExtra(s, 66, 65, "self", "list", value);
    ExpectStored(s, "self", "list");
  }
  {  // R = struct { Next R }: each level opens the next with field delta 1
    Stream s;
    Header(s, "ChatServer.SendMessage", 2, true);
    s.Message(RecordDesc(65, "Node", {{"Next", 65}}));
    Wire value;
    for (int i = 0; i < kLevels; ++i) value.U(1);
    ArgsWithExtra(s, 66, 65, "self", "record", value);
    ExpectStored(s, "self", "record");
  }
  {  // M = map[int]M
    Stream s;
    Header(s, "ChatServer.SendMessage", 3, true);
    s.Message(MapDesc(65, "", kInt, 65));
    Wire value;
    for (int i = 0; i < kLevels; ++i) value.U(1).I(i);
    value.U(0);
    ArgsWithExtra(s, 66, 65, "self", "map", value);
    ExpectStored(s, "self", "map");
  }
  {  // The same list as the argument of a method that does not exist: the
     // value is passed over as a whole, and the connection goes on.
    Stream s;
    Header(s, "ChatServer.Deep", 4, true);
    s.Message(ListDesc(65, "Loop", 65));
    Wire value;
    value.I(65).U(0);
    for (int i = 0; i < kLevels; ++i) value.U(1);
    value.U(0);
    s.Message(value);
    ExpectRefused(s, "rpc: can't find method ChatServer.Deep");
  }
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
}

// `count` record descriptions, 64 up, of about 35 bytes each, and no value.
Stream Descriptions(int count) {
  Stream s;
  for (int i = 0; i < count; ++i) {
    s.Message(RecordDesc(64 + i, "T" + std::to_string(i), {{"A", kString}, {"B", 64 + i}}));
  }
  return s;
}

// Every description a peer sends stays for its connection's life; the memory
// it takes follows the bytes sent and is given back with the connection.
TEST_F(NestingTest, AFloodOfTypeDescriptions) {
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();
  const Stream s = Descriptions(10000);
  const std::size_t sent = s.bytes().size();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(
      peer->SendBytes(std::string_view(reinterpret_cast<const char*>(s.bytes().data()), sent)));
  Send("ann", "during a flood of descriptions");
  ExpectCompleteHistory();
  const std::size_t resident_held = SettledResident();
  std::printf("%zu KiB of descriptions held %zu KiB\n", sent / kKiB,
              (resident_held - std::min(resident_held, resident_before)) / kKiB);
  if (!kSanitized) {
    EXPECT_LE(resident_held, resident_before + 32 * sent + 8 * kMiB);
  }
  peer->ShutdownWrite();
  EXPECT_TRUE(peer->ServerClosed());
  peer.reset();
  ExpectCompleteHistory();
  ExpectResidentBackNear(resident_before);
  ExpectDescriptorsBackTo(descriptors_before);
}

// Descriptions that reach the server in many reads are each decoded once: a
// call that waits for more input resumes after the descriptions it has taken
// in, instead of decoding them all again after every read, which cost time in
// the square of their number (100,000 of them kept a core busy for minutes).
TEST_F(NestingTest, DescriptionsCostTimeInProportionToTheirNumber) {
  const Stream s = Descriptions(100000);
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();
  const double cpu_before = CpuSeconds(pid()).value_or(0);
  auto peer = Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendBytes(
      std::string_view(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size())));
  peer->ShutdownWrite();
  // The end of the stream after the last description ends the connection.
  EXPECT_TRUE(peer->ServerClosed());
  const double used = CpuSeconds(pid()).value_or(0) - cpu_before;
  EXPECT_LT(used, kSanitized ? 20.0 : 2.0) << "seconds of CPU for 100,000 descriptions";
  peer.reset();
  Send("ann", "after");
  ExpectCompleteHistory();
  ExpectDescriptorsBackTo(descriptors_before);
  ExpectResidentBackNear(resident_before);
}

// What peers made the server allocate in many small pieces (descriptions
// here, some 500 bytes each) goes back to the system when they leave, not
// only to the allocator, which would keep it for reuse and give memory back
// only from the top of each of its heaps: four peers of 100,000 descriptions
// each used to leave about 200 MiB resident for the life of the process.
TEST_F(NestingTest, ManyPeersFloodingDescriptionsGiveTheirMemoryBack) {
  constexpr int kPeers = 4;
  const Stream s = Descriptions(100000);
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();
  std::vector<std::unique_ptr<TestClient>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(Connect());
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->SendBytes(
        std::string_view(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size())));
  }
  for (auto& peer : peers) {
    peer->ShutdownWrite();
    EXPECT_TRUE(peer->ServerClosed());
  }
  peers.clear();
  Send("ann", "after");
  ExpectCompleteHistory();
  ExpectDescriptorsBackTo(descriptors_before);
  ExpectResidentBackNear(resident_before);
}

}  // namespace
}  // namespace velmorin::hostile
