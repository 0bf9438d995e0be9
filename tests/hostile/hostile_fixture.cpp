#include "tests/hostile/hostile_fixture.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "tests/e2e/deadline.h"
#include "tests/e2e/private_network.h"
#include "tests/e2e/socket_tables.h"

namespace velmorin::hostile {

namespace {

using protocol::Response;
using namespace std::chrono_literals;

// Many peers at once need many descriptors on the test's side too.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Reads and drops what arrives on `fd` until its receiving side is shut down
// or the connection ends.
void DrainUntilShutDown(int fd) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return;
  }
}

}  // namespace

void HostileTest::SetUp() {
  std::string why;
  if (!e2e::EnterFreshNetwork(&why)) GTEST_SKIP() << why;
  RaiseDescriptorLimit();
  server_ = std::make_unique<e2e::ServerProcess>(stdout_mode_);
  ASSERT_TRUE(server_->started()) << server_->start_error();
  ASSERT_TRUE(server_->AwaitReady()) << "stderr: " << server_->Stderr();
}

void HostileTest::TearDown() {
  if (server_ && server_->started() && !HasFatalFailure()) {
    // Whatever the scenario did, nothing may reach standard error: the server
    // writes there only when a response cannot be encoded.
    EXPECT_EQ(server_->Stderr(), "");
  }
  server_.reset();
}

std::unique_ptr<TestClient> HostileTest::Connect() {
  std::string error;
  auto client = TestClient::Connect("127.0.0.1", 8080, &error);
  EXPECT_TRUE(client) << error;
  return client;
}

bool HostileTest::AwaitReadByServer(const TestClient& client) {
  return e2e::AwaitReadByPeer(client.fd(), std::chrono::steady_clock::now() + kPatience);
}

void HostileTest::Send(const std::string& sender, const std::string& content) {
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client->SendRequest("ChatServer.SendMessage", 1, shared::SendMessageArgs{sender, content}));
  Response header;
  shared::SendMessageReply reply;
  ASSERT_FALSE(client->ReadResponse(header, reply));
  ASSERT_EQ(header.Error, "");
  ASSERT_TRUE(reply.Success);
  Remember({sender, content});
  ++stdout_lines_;
}

shared::MessageList HostileTest::History() {
  shared::GetHistoryReply reply;
  auto client = Connect();
  if (!client) return {};
  EXPECT_TRUE(client->SendRequest("ChatServer.GetHistory", 9, shared::GetHistoryArgs{}));
  Response header;
  EXPECT_FALSE(client->ReadResponse(header, reply)) << "GetHistory was not answered";
  EXPECT_EQ(header.Seq, 9u);
  EXPECT_EQ(header.Error, "");
  return std::move(reply.History);
}

void HostileTest::ExpectCompleteHistory() {
  const shared::MessageList history = History();
  ASSERT_EQ(history.size(), seen_.size() + stored_since_.size())
      << "the history lost or gained messages";
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    ASSERT_TRUE(history[i] == seen_[i]) << "message " << i << " changed or moved";
  }
  std::map<std::pair<std::string, std::string>, int> expected;
  for (const shared::Message& m : stored_since_) ++expected[{m.Sender, m.Content}];
  for (std::size_t i = seen_.size(); i < history.size(); ++i) {
    auto it = expected.find({history[i].Sender, history[i].Content});
    ASSERT_TRUE(it != expected.end() && it->second > 0)
        << "message " << i << " was never stored: " << history[i].Sender;
    --it->second;
  }
  seen_ = history;
  stored_since_.clear();
}

std::string HostileTest::Content(int index, std::size_t size) {
  std::string text = "message " + std::to_string(index) + " ";
  text.resize(std::max(size, text.size()), 'x');
  text.resize(size);
  return text;
}

void HostileTest::StoreMessages(int count, std::size_t content_size, const std::string& sender) {
  auto loader = Connect();
  ASSERT_TRUE(loader);
  for (int i = 0; i < count; ++i) {
    const std::string content = Content(i, content_size);
    ASSERT_FALSE(loader->AddRequest("ChatServer.SendMessage", static_cast<std::uint64_t>(i),
                                    shared::SendMessageArgs{sender, content}));
    Remember({sender, content});
  }
  // The server reads a connection's requests only while it does not owe it
  // too many responses, so the loader takes its replies as they come (and
  // drops them unread) while it sends.
  std::thread drain([fd = loader->fd()] { DrainUntilShutDown(fd); });
  const bool sent = loader->SendPending();
  stdout_lines_ += static_cast<std::size_t>(count);
  bool all_stored = false;
  if (sent) {
    if (stdout_mode_ == e2e::StdoutMode::kCaptured) {
      all_stored = server_->AwaitLines(stdout_lines_);
    } else {
      // Without a console to watch, the history tells when all have arrived.
      const std::size_t expected = seen_.size() + stored_since_.size();
      all_stored = e2e::PollUntil(
          std::chrono::steady_clock::now() + kPatience,
          [&] { return History().size() >= expected; }, 50ms);
    }
  }
  ::shutdown(loader->fd(), SHUT_RDWR);
  drain.join();
  // Replies that never left the server are dropped with the connection.
  loader->Reset();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(all_stored);
}

std::size_t HostileTest::Resident() { return ResidentBytes(pid()).value_or(0); }
std::size_t HostileTest::Mapped() { return MappedBytes(pid()).value_or(0); }
std::size_t HostileTest::Descriptors() { return OpenDescriptors(pid()).value_or(0); }

std::size_t HostileTest::SettledResident() {
  // Sampled every 50 ms until a sample is no lower than the one before, for a
  // second at the most.
  std::optional<std::size_t> last;
  std::size_t now = 0;
  e2e::PollUntil(
      std::chrono::steady_clock::now() + 1s,
      [&] {
        now = Resident();
        const bool settled = last && now >= *last;
        last = now;
        return settled;
      },
      50ms);
  return now;
}

void HostileTest::ExpectResidentBackNear(std::size_t level, std::size_t slack) {
  std::size_t now = 0;
  // Sanitizer allocators keep freed memory on purpose: nothing to wait for.
  e2e::PollUntil(
      std::chrono::steady_clock::now() + (kSanitized ? 0s : kPatience),
      [&] { return (now = Resident()) <= level + slack; }, 50ms);
  std::printf("resident memory after the scenario: %zu KiB, before: %zu KiB\n", now / kKiB,
              level / kKiB);
  if (kSanitized) return;
  EXPECT_LE(now, level + slack) << "resident memory stayed at " << now / kMiB << " MiB, "
                                << "was " << level / kMiB << " MiB before the scenario";
}

void HostileTest::ExpectDescriptorsBackTo(std::size_t count) {
  // At most: the count before may include a connection that was closing.
  std::size_t now = 0;
  e2e::PollUntil(
      std::chrono::steady_clock::now() + kPatience, [&] { return (now = Descriptors()) <= count; },
      50ms);
  EXPECT_LE(now, count) << "open descriptors of the server:\n" << DescribeDescriptors(pid());
}

}  // namespace velmorin::hostile
