// Peers that pipeline calls as fast as the server takes them: those that never
// read a reply are held to a bounded number of unanswered calls each (the
// server stops reading them, and the network slows them down), so the
// server's memory stays bounded whatever they send, a well-behaved client is
// answered throughout, memory comes back once they leave, and every message
// the server printed is in the history. A peer that reads its replies may
// pipeline any number of calls and gets every reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_fixture.h"
#include "tests/hostile/peer_streams.h"

namespace velmorin::hostile {
namespace {

using protocol::Response;
using namespace std::chrono_literals;

constexpr char kSendMessage[] = "ChatServer.SendMessage";
constexpr char kGetHistory[] = "ChatServer.GetHistory";
constexpr char kFloodText[] = "flooding, never reading";

// A peer that writes the same requests again and again on a connection of its
// own, as fast as the server takes them, and never reads.
class Flooder {
 public:
  // `request` makes request number i of a fresh client's stream.
  template <class MakeRequest>
  Flooder(std::unique_ptr<TestClient> client, MakeRequest&& request) : client_(std::move(client)) {
    RequestStream stream;
    request(stream, 0);
    const std::size_t first = stream.bytes().size();  // with the descriptions
    for (int i = 1; i <= 1000; ++i) request(stream, i);
    opening_ = stream.bytes();
    repeated_ = opening_.substr(first);
    // A blocked send gives up now and then, so the peer can be stopped.
    timeval timeout{0, 100'000};
    ::setsockopt(client_->fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() { Leave(); }

  // Whether a send has found the connection full since the flood began.
  bool held_back() const { return held_back_; }

  // Stops sending and resets the connection.
  void Leave() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    client_->Reset();
  }

 private:
  void Run() {
    Send(opening_);
    while (!stop_) Send(repeated_);
  }
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop_) {
      const ssize_t n =
          ::send(client_->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        held_back_ = true;
      } else if (!(n < 0 && errno == EINTR)) {
        return;  // the connection is gone
      }
    }
  }

  std::unique_ptr<TestClient> client_;
  std::string opening_, repeated_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_back_{false};
  std::thread thread_;
};

TEST_F(HostileTest, PeersFloodingCallsWithoutReadingAreHeldToBoundedMemory) {
  constexpr int kFlooders = 8;  // of each kind
  Send("ann", "before the flood");
  ExpectCompleteHistory();
  const std::size_t resident_before = SettledResident();
  const std::size_t descriptors_before = Descriptors();
  auto client = Connect();
  ASSERT_TRUE(client);

  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    const std::string sender = "flood" + std::to_string(f);
    flooders.push_back(std::make_unique<Flooder>(Connect(), [&](RequestStream& s, int i) {
      s.Add(kSendMessage, static_cast<std::uint64_t>(i),
            shared::SendMessageArgs{sender, kFloodText});
    }));
    flooders.push_back(std::make_unique<Flooder>(Connect(), [](RequestStream& s, int i) {
      s.Add(kGetHistory, static_cast<std::uint64_t>(i), shared::GetHistoryArgs{});
    }));
  }

  // The well-behaved client is answered while the flood goes on, and until
  // every flooder has found its connection full: the server has stopped
  // reading it.
  std::size_t peak = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int call = 0;; ++call) {
    ASSERT_TRUE(client->SendRequest(kGetHistory, static_cast<std::uint64_t>(call),
                                    shared::GetHistoryArgs{}));
    Response header;
    shared::GetHistoryReply reply;
    ASSERT_FALSE(client->ReadResponse(header, reply)) << "call " << call;
    ASSERT_EQ(header.Seq, static_cast<std::uint64_t>(call));
    ASSERT_EQ(header.Error, "");
    peak = std::max(peak, Resident());
    const bool all_held =
        std::all_of(flooders.begin(), flooders.end(), [](const auto& f) { return f->held_back(); });
    if (all_held && call >= 20) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a flooder was never held back";
  }
  peak = std::max(peak, SettledResident());

  for (auto& f : flooders) f->Leave();
  client.reset();
  // Once their connections are gone, every call the server read has ended.
  ExpectDescriptorsBackTo(descriptors_before);

  // Every message that got a console line is in the history, and nothing
  // else was stored. The calls have all ended, so the history is final; the
  // lines they wrote may still be on their way to this process, so they are
  // awaited (a message stored without its line shows as a missing line).
  const shared::MessageList history = History();
  server().AwaitLines(history.size() + 2);  // the banner's two lines
  const std::vector<std::string> lines = server().StdoutLines();
  std::map<std::string, int> printed;
  for (const std::string& line : lines) {
    const std::string prefix = "Received message from ";
    if (line.rfind(prefix, 0) != 0) continue;
    const std::size_t colon = line.find(": ", prefix.size());
    ASSERT_NE(colon, std::string::npos) << line;
    if (line.compare(colon + 2, std::string::npos, kFloodText) != 0) continue;
    ++printed[line.substr(prefix.size(), colon - prefix.size())];
  }
  std::map<std::string, int> stored;
  for (std::size_t i = 1; i < history.size(); ++i) {
    const shared::Message m = history[i];
    EXPECT_EQ(m.Content, kFloodText);
    ++stored[m.Sender];
  }
  EXPECT_EQ(stored, printed);
  ASSERT_EQ(history.size(), lines.size() - 2);  // the banner's two lines

  // The bound: what the server holds for the flooders beyond the history
  // they stored (counted generously at 1 KiB a message) stays small.
  const std::size_t history_allowance = history.size() * kKiB;
  const std::size_t above = peak - std::min(peak, resident_before);
  std::printf("flood of %d peers stored %zu messages; peak %zu MiB above %zu MiB\n", 2 * kFlooders,
              history.size() - 1, above / kMiB, resident_before / kMiB);
  if (!kSanitized) {
    EXPECT_LT(above, history_allowance + 64 * kMiB)
        << "the flooders took " << above / kMiB << " MiB";
    ExpectResidentBackNear(resident_before, kSettleSlack + history_allowance);
  }
}

TEST_F(HostileTest, APeerThatReadsMayPipelineAHundredThousandCalls) {
  constexpr int kCalls = 100'000;
  RequestStream stream;
  for (int i = 0; i < kCalls; ++i) {
    // Now and then a message, so that the replies change as they go.
    if (i % 10000 == 9999) {
      stream.Add(kSendMessage, static_cast<std::uint64_t>(i),
                 shared::SendMessageArgs{"pipeliner", std::to_string(i)});
      Remember({"pipeliner", std::to_string(i)});
    } else {
      stream.Add(kGetHistory, static_cast<std::uint64_t>(i), shared::GetHistoryArgs{});
    }
  }
  auto peer = Connect();
  ASSERT_TRUE(peer);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = peer->SendBytes(stream.bytes()); });

  std::vector<bool> answered(kCalls, false);
  int replies = 0;
  for (; replies < kCalls; ++replies) {
    Response header;
    shared::SendMessageReply reply;  // takes a GetHistoryReply's History too
    if (peer->ReadResponse(header, reply)) break;
    ASSERT_EQ(header.Error, "");
    ASSERT_LT(header.Seq, std::uint64_t{kCalls});
    EXPECT_FALSE(answered[header.Seq]) << "Seq " << header.Seq << " answered twice";
    answered[header.Seq] = true;
    EXPECT_EQ(header.ServiceMethod, header.Seq % 10000 == 9999 ? kSendMessage : kGetHistory);
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(replies, kCalls);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCalls);
  stdout_lines_ += kCalls / 10000;
  ExpectCompleteHistory();
}

}  // namespace
}  // namespace velmorin::hostile
