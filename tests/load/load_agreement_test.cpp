// The load tool reads responses as the call client does. Every stored fuzz
// input is taken as what a server sent on one connection where six calls are
// in flight (GetHistory under Seq 0, 2, 4, SendMessage under 1, 3, 5), and
// both readers must see the same calls answered, with the same outcome and
// the same history length. Inputs that one reader rejects part way are
// compared up to there: the other must reject them at the same response.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_protocols.h"
#include "client/call_client.h"
#include "client/chat_calls.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"
#include "tests/e2e/first_exchange.h"

namespace velmorin::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCalls = 6;

CallKind KindOf(std::uint64_t seq) { return seq % 2 == 0 ? CallKind::kGet : CallKind::kSend; }

// How a call ended, as both readers can tell it.
struct Outcome {
  std::uint64_t history = 0;
  bool failed = false;  // an error response, or a reply that cannot be read
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
using Outcomes = std::map<std::uint64_t, Outcome>;  // the calls answered, by Seq

std::string Show(const Outcomes& outcomes) {
  std::string s;
  for (const auto& [seq, o] : outcomes) {
    s += "seq " + std::to_string(seq) + (o.failed ? ": failed" : ": history ") +
         (o.failed ? "" : std::to_string(o.history)) + "; ";
  }
  return s.empty() ? "none answered" : s;
}

// The load tool's reading of `bytes`, offered all at once or, with `piece`,
// as reads from a socket bring them: `piece` more bytes each time, behind
// what the last Consume left.
Outcomes LoadToolReading(const std::string& bytes, std::size_t piece = SIZE_MAX) {
  struct Collect final : Completions {
    void Done(std::uint64_t seq, std::uint64_t history, bool error) override {
      outcomes.emplace(seq, Outcome{history, error});
    }
    Outcomes outcomes;
  } collect;
  std::unique_ptr<ProtocolStream> stream = MakeStream(Protocol::kVelmorin, Workload{});
  std::string requests;
  for (std::uint64_t seq = 0; seq < kCalls; ++seq)
    stream->AppendRequest(KindOf(seq), seq, requests);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t read = 0;
  for (std::size_t arrived = 0; arrived < bytes.size();) {
    arrived += std::min(piece, bytes.size() - arrived);
    const std::size_t used = stream->Consume(data + read, arrived - read, collect);
    if (used == SIZE_MAX) break;  // not the protocol: the tool drops the connection
    read += used;
  }
  return collect.outcomes;
}

// A server's responses to the six calls: long histories, each message as the
// load tool sends them.
std::string LongHistoryResponses() {
  codec::TypeRegistry registry;
  codec::StringSink sink;
  codec::StreamEncoder encoder(sink, registry);
  shared::MessageList history;
  for (std::uint64_t seq = 0; seq < kCalls; ++seq) {
    for (int i = 0; i < 500; ++i) history.push_back({"bench", std::string(64, 'm')});
    (void)encoder.WriteValue(protocol::Response{
        KindOf(seq) == CallKind::kGet ? "ChatServer.GetHistory" : "ChatServer.SendMessage", seq,
        ""});
    if (KindOf(seq) == CallKind::kGet) {
      (void)encoder.WriteValue(shared::GetHistoryReply{history});
    } else {
      (void)encoder.WriteValue(shared::SendMessageReply{true, history});
    }
  }
  return sink.data;
}

template <class Reply>
std::optional<Outcome> ClientOutcome(client::Result<Reply> r) {
  if (r) return Outcome{r->History.size(), false};
  if (r.failure() == client::Failure::kConnection) return std::nullopt;  // never answered
  EXPECT_NE(r.failure(), client::Failure::kTimeout) << "the client gave up waiting";
  return Outcome{0, true};
}

Outcomes ClientReading(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  codec::TypeRegistry registry;
  client::ClientOptions options;
  options.registry = &registry;
  client::CallClient client(fds[0], options);
  std::vector<client::PendingCall<shared::GetHistoryReply>> gets;
  std::vector<client::PendingCall<shared::SendMessageReply>> sends;
  for (std::uint64_t seq = 0; seq < kCalls; ++seq) {
    if (KindOf(seq) == CallKind::kGet) {
      gets.push_back(client::StartGetHistory(client, 60s));
    } else {
      sends.push_back(client::StartSendMessage(client, {"bench", "m"}, 60s));
    }
  }
  // The server's side: the whole input, then the end of its direction.
  std::thread server([&] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  Outcomes outcomes;
  for (auto& call : gets) {
    if (auto o = ClientOutcome(call.Wait())) outcomes.emplace(call.seq(), *o);
  }
  for (auto& call : sends) {
    if (auto o = ClientOutcome(call.Wait())) outcomes.emplace(call.seq(), *o);
  }
  server.join();
  client.Close();
  ::close(fds[1]);
  return outcomes;
}

std::vector<std::filesystem::path> StoredInputs() {
  std::vector<std::filesystem::path> inputs;
  const std::filesystem::path fuzz = std::filesystem::path(VELMORIN_SOURCE_DIR) / "fuzz";
  for (const char* folder : {"corpus", "regressions"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fuzz / folder)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(LoadAgreementTest, BothReadARealServersFirstExchange) {
  // A GetHistory under Seq 0 on an empty history, then a SendMessage under
  // Seq 1; the calls of Seq 2 to 5 stay unanswered.
  const Outcomes tool = LoadToolReading(e2e::kFirstResponse + e2e::kSecondResponse);
  EXPECT_EQ(Show(tool), "seq 0: history 0; seq 1: history 1; ");
  EXPECT_EQ(Show(tool), Show(ClientReading(e2e::kFirstResponse + e2e::kSecondResponse)));
}

TEST(LoadAgreementTest, BothReadLongHistoriesAndFailOnTheSameDamagedMessage) {
  const std::string good = LongHistoryResponses();
  // Damaged: in the third response's history, a message whose Content
  // claims more bytes than its message holds; in the fifth, a message whose
  // field delta runs past its record's last field.
  std::string damaged = good;
  const std::string content = "\x01\x40" + std::string(64, 'm');
  std::size_t at = 0;
  for (int i = 0; i < 500 * (1 + 2) + 700; ++i) at = damaged.find(content, at) + 1;
  damaged[at] = '\x7f';
  for (int i = 0; i < 500 * (3 + 4) + 300; ++i) at = damaged.find(content, at) + 1;
  damaged[at - 1] = '\x02';
  for (const std::string& bytes : {good, damaged}) {
    const Outcomes client = ClientReading(bytes);
    EXPECT_EQ(Show(LoadToolReading(bytes)), Show(client));
    EXPECT_EQ(Show(LoadToolReading(bytes, 4096)), Show(client));
    EXPECT_EQ(Show(LoadToolReading(bytes, 7)), Show(client));
  }
  EXPECT_EQ(Show(ClientReading(good)),
            "seq 0: history 500; seq 1: history 1000; seq 2: history 1500; "
            "seq 3: history 2000; seq 4: history 2500; seq 5: history 3000; ");
  EXPECT_EQ(Show(ClientReading(damaged)),
            "seq 0: history 500; seq 1: history 1000; seq 2: failed; "
            "seq 3: history 2000; seq 4: failed; seq 5: history 3000; ");
}

TEST(LoadAgreementTest, TheLoadToolReadsEveryStoredInputAsTheClientDoes) {
  const std::vector<std::filesystem::path> inputs = StoredInputs();
  ASSERT_FALSE(inputs.empty());
  bool some_call_answered = false;
  for (const std::filesystem::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Outcomes tool = LoadToolReading(bytes);
    const Outcomes client = ClientReading(bytes);
    EXPECT_EQ(Show(tool), Show(client)) << path;
    some_call_answered = some_call_answered || !tool.empty();
  }
  // The inputs must reach past the first header, or nothing was compared.
  EXPECT_TRUE(some_call_answered);
}

}  // namespace
}  // namespace velmorin::bench
