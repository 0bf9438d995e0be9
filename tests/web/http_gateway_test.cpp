// The gateway in-process, on an ephemeral port, with a history source and a
// poster of the test's own: the routes and their threads, paging, HEAD,
// "Expect: 100-continue", gzip, event streams that start at the tail, resync
// on a replaced history, and the open-streams gauge on a viewer's close. The
// source appends from a thread of its own while streams are served on the
// I/O threads (a concurrency suite: run under ThreadSanitizer too).
#include "web/http_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "web/json_api.h"

namespace velmorin::web {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds waits that would otherwise hang. Waits that succeed return sooner, so its length costs
// time only when something fails.
constexpr auto kDeadline = std::chrono::seconds(30);

// A source that publishes what the test tells it to, from its own thread.
class TestSource final : public HistorySource, public MessagePoster {
 public:
  explicit TestSource(HistoryMirror& mirror) : mirror_(mirror) {}
  // Reports the source as online from a separate thread, and returns only once the mirror has been
  // told.
  void Start() override {
    Do([this] { mirror_.SetStatus(true, {}); });
  }
  // Do joins its thread before it returns, so no work is left running for StopPolling or Stop to
  // end.
  void StopPolling() override {}
  void Stop() override {}
  // Runs `work` on a thread of its own, as a source does, and waits for it.
  void Do(const std::function<void()>& work) { std::thread(work).join(); }
  // Capturing the parameter by reference works because Do waits for the thread before this call
  // returns.
  void Append(std::vector<shared::Message> messages) {
    Do([&] { mirror_.Append(messages); });
  }
  void Send(shared::SendMessageArgs args, SendDone done) override {
    std::size_t length = 0;
    // `first` is the index of the message just appended, so one more is the history's length with
    // it: 0 + 1 = 1 for the first message.
    Do([&] { length = mirror_.Append({{args.Sender, args.Content}}).first + 1; });
    done(length);
  }

 private:
  // The mirror is the gateway's, so the gateway must outlive the source. The fixture declares
  // gateway_ before source_, and members are destroyed in reverse order.
  HistoryMirror& mirror_;
};

// A blocking connection to the gateway, read with a deadline.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded. Sending and receiving then fail as well, so Get returns
    // an empty string, which a WaitFor condition can simply try again.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { Close(); }
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close do nothing: a test may close a viewer itself, and the destructor calls
    // Close again.
    fd_ = -1;
  }
  void Write(std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. send may also take only part of the text, hence the loop.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `done(received)` holds, the peer closes or the deadline
  // passes; what was received.
  const std::string& ReadUntil(const std::function<bool(const std::string&)>& done,
                               Clock::duration within = kDeadline) {
    const auto end = Clock::now() + within;
    // `done` is asked before the first read, and received_ keeps everything since the connection
    // opened, so text that came in during an earlier call counts.
    while (!done(received_) && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll brings the loop back to the deadline check at least about every 50 ms while
      // the peer is silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // The whole of an answer that ends with the connection.
  const std::string& ReadAll() {
    // The condition never holds, so this returns when the peer closes or the deadline passes. On a
    // connection that is kept open it would take the full 30 seconds.
    return ReadUntil([](const std::string&) { return false; });
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Each line in `headers` must end with its own CRLF, since the blank line that ends the request
// follows directly. "Connection: close" is what lets ReadAll finish.
std::string Get(std::uint16_t port, std::string_view target, std::string_view method = "GET",
                std::string_view headers = "") {
  Connection connection(port);
  connection.Write(std::string(method) + " " + std::string(target) +
                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + std::string(headers) + "\r\n");
  return connection.ReadAll();
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  // Skips the four bytes of the blank line. An answer without one gives "" just as an empty body
  // does, so tests that expect an empty body check the status as well.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = Clock::now() + kDeadline;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HttpGatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions options;
    options.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which port() gives after Open.
    options.listen_port = 0;
    options.io_threads = 2;
    gateway_ = std::make_unique<HttpGateway>(options);
    ASSERT_TRUE(gateway_->Open().ok());
    source_ = std::make_unique<TestSource>(gateway_->mirror());
    // Run holds its thread until Stop, and one object serves as both the history source and the
    // poster, so a posted message lands in the same mirror.
    run_ = std::thread([this] { gateway_->Run(*source_, *source_); });
    port_ = gateway_->port();
    // Run starts on another thread, so the test bodies wait until the history route answers 200.
    ASSERT_TRUE(WaitFor([this] { return Get(port_, "/api/history").starts_with("HTTP/1.1 200"); }));
  }
  void TearDown() override {
    // Stop has to come before the join, which would otherwise wait forever, and the join before
    // the members go, since Run uses both the gateway and the source.
    gateway_->Stop();
    run_.join();
  }

  std::size_t OpenStreams() {
    const std::string metrics = BodyOf(Get(port_, "/metrics"));
    // The leading newline and trailing space match the name only as a whole at the start of a
    // line, not inside a comment line or a longer name.
    const std::size_t at = metrics.find("\nvelmorin_web_event_streams ");
    // 999 equals neither 8 nor 0, the counts waited for, so a missing gauge keeps WaitFor trying.
    if (at == std::string::npos) return 999;
    // 28 is the length of the text searched for, newline and space included, so the number starts
    // right there.
    return std::stoul(metrics.substr(at + 28));
  }

  std::unique_ptr<HttpGateway> gateway_;
  std::unique_ptr<TestSource> source_;
  std::thread run_;
  std::uint16_t port_ = 0;
};

std::vector<shared::Message> Numbered(std::size_t from, std::size_t count) {
  std::vector<shared::Message> messages;
  for (std::size_t i = from; i < from + count; ++i) messages.push_back({"s", std::to_string(i)});
  return messages;
}

std::string JsonArrayOf(std::size_t from, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = from; i < from + count; ++i) {
    if (i > from) out += ',';
    out += MessageJson({"s", std::to_string(i)});
  }
  return out + "]";
}

TEST_F(HttpGatewayTest, HistoryPagesAndRefusesBadNumbers) {
  source_->Append(Numbered(0, 1500));
  // Message 1499 is the last of the 1500, so once it is served the whole history is.
  ASSERT_TRUE(WaitFor(
      [this] { return BodyOf(Get(port_, "/api/history?after=1499")) == JsonArrayOf(1499, 1); }));
  struct Case {
    const char* target;
    std::string body;
  };
  // A limit of 5000 is cut to 1000, and a start past the end is an empty page with status 200, not
  // an error.
  for (const Case& test : {Case{"/api/history?limit=3", JsonArrayOf(0, 3)},
                           Case{"/api/history?after=10&limit=2", JsonArrayOf(10, 2)},
                           Case{"/api/history?limit=5000", JsonArrayOf(0, 1000)},
                           Case{"/api/history?after=1400", JsonArrayOf(1400, 100)},
                           Case{"/api/history?after=2000&limit=1", "[]"}}) {
    const std::string answer = Get(port_, test.target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << test.target;
    EXPECT_EQ(BodyOf(answer), test.body) << test.target;
  }
  // An empty value, as in "tail=", is refused like letters and negative numbers.
  for (const char* target : {"/api/history?limit=x", "/api/history?after=-1",
                             "/api/events?tail=", "/api/events?after=y"}) {
    const std::string answer = Get(port_, target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << target;
    EXPECT_NE(BodyOf(answer).find("\"error\""), std::string::npos) << target;
  }
}

TEST_F(HttpGatewayTest, RoutesAnswerHeadAndRefuseOtherMethods) {
  const std::string get = Get(port_, "/api/history");
  const std::string head = Get(port_, "/api/history", "HEAD");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(BodyOf(head), "");
  // HEAD must announce the length of the body GET would send. Nothing is appended between the two
  // requests, so the lengths can be compared.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(BodyOf(get).size())), std::string::npos)
      << head;
  EXPECT_TRUE(Get(port_, "/", "HEAD").starts_with("HTTP/1.1 200"));
  const std::string wrong = Get(port_, "/api/history", "POST");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405"));
  EXPECT_NE(wrong.find("Allow: GET\r\n"), std::string::npos);
  EXPECT_TRUE(Get(port_, "/api/messages", "HEAD").starts_with("HTTP/1.1 405"));
  EXPECT_TRUE(Get(port_, "/nothing").starts_with("HTTP/1.1 404"));
}

TEST_F(HttpGatewayTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Connection connection(port_);
  const std::string body = R"({"Sender":"ann","Content":"hi"})";
  // Sends only the head of the request; the body is held back until the interim answer has come.
  connection.Write(
      "POST /api/messages HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  const std::string& got =
      connection.ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != r.npos; });
  // Compares everything received so far, so a final answer sent before the body would fail here.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  connection.Write(body);
  // Still the same received text, now with the interim answer in front, so the final status is
  // searched for and not expected at the start.
  const std::string& answer = connection.ReadUntil(
      [](const std::string& r) { return r.find("{\"Success\":true,\"Length\":1}") != r.npos; });
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
}

TEST_F(HttpGatewayTest, JsonIsGzipEncodedWhenAllowed) {
  source_->Append(Numbered(0, 200));
  ASSERT_TRUE(
      WaitFor([this] { return BodyOf(Get(port_, "/api/history")) == JsonArrayOf(0, 200); }));
  const std::string gzipped = Get(port_, "/api/history", "GET", "Accept-Encoding: gzip\r\n");
  EXPECT_NE(gzipped.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // Numbered messages repeat nearly all of their JSON, so less than half the plain size is a
  // modest demand.
  EXPECT_LT(BodyOf(gzipped).size(), JsonArrayOf(0, 200).size() / 2);
  EXPECT_EQ(BodyOf(gzipped).substr(0, 2), "\x1f\x8b");
  const std::string plain = Get(port_, "/api/history", "GET", "Accept-Encoding: gzip;q=0\r\n");
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
}

// Streams that start at the tail follow what the source appends from its own
// thread, on the I/O threads; a replaced history is a resync; a viewer that
// closes leaves the gauge without any write to find it gone.
TEST_F(HttpGatewayTest, StreamsFollowTheSourceFromTheirTail) {
  source_->Append(Numbered(0, 50));
  ASSERT_TRUE(WaitFor([this] {
    return BodyOf(Get(port_, "/healthz")).find("\"messages\":50") != std::string::npos;
  }));
  std::vector<std::unique_ptr<Connection>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<Connection>(port_));
    // Without "Connection: close" the stream stays open. With 50 messages held, tail=2 begins at
    // id 48.
    viewers.back()->Write("GET /api/events?tail=2 HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // Each has begun with the newest two before more come.
  for (auto& viewer : viewers) {
    viewer->ReadUntil([](const std::string& r) { return r.find("id: 49\n") != std::string::npos; });
  }
  // Twenty appends of ten messages, ids 50 to 249, reach the viewers while their streams are open.
  std::thread appender([this] {
    for (std::size_t i = 50; i < 250; i += 10) source_->Append(Numbered(i, 10));
  });
  appender.join();
  for (auto& viewer : viewers) {
    const std::string& got = viewer->ReadUntil(
        [](const std::string& r) { return r.find("id: 249\n") != std::string::npos; });
    // Id 47 would mean that a stream began before its tail.
    EXPECT_EQ(got.find("id: 47\n"), std::string::npos);
    EXPECT_NE(got.find("id: 48\ndata: " + MessageJson({"s", "48"}) + "\n\n"), std::string::npos);
    EXPECT_NE(got.find("id: 249\n"), std::string::npos);
  }
  EXPECT_TRUE(WaitFor([this] { return OpenStreams() == 8; }));

  // Ids start again at 0 in the new history, so the message with content 1000 comes as id 0. The
  // bare "id" line in the resync event clears the last event id a browser keeps, which would
  // otherwise point into the old history.
  source_->Do([this] { gateway_->mirror().Replace(Numbered(1000, 1)); });
  for (auto& viewer : viewers) {
    const std::string& got = viewer->ReadUntil([](const std::string& r) {
      return r.find("event: resync\nid\ndata: {\"Length\":1}\n\n") != std::string::npos &&
             r.find("id: 0\ndata: " + MessageJson({"s", "1000"})) != std::string::npos;
    });
    EXPECT_NE(got.find("event: resync"), std::string::npos);
  }
  for (auto& viewer : viewers) viewer->Close();
  EXPECT_TRUE(WaitFor([this] { return OpenStreams() == 0; }));
}

}  // namespace
}  // namespace velmorin::web
