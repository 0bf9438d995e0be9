// The chat window's link to the server, in-process against the real server
// binary in a network of the test's own: what it reports when it opens, when
// messages come, when the user's lines go out, and when the server it talks
// to is replaced by a new one whose history differs.
#include "client/chat_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/chat_calls.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::client {
namespace {

using namespace std::chrono_literals;
using Kind = ChatEvent::Kind;

constexpr auto kPatience = 60s;

// The events of one link, gathered as its wake-ups come.
class EventLog {
 public:
  std::function<void()> Wake() {
    return [this] {
      std::lock_guard<std::mutex> hold(mu_);
      ++wakes_;
      cv_.notify_all();
    };
  }

  // Waits until an event of `kind` has come; every event so far, oldest first.
  std::vector<ChatEvent> AwaitKind(ChatLink& link, Kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (ChatEvent& event : link.Take()) events_.push_back(std::move(event));
      for (const ChatEvent& event : events_) {
        if (event.kind == kind) return events_;
      }
      std::unique_lock<std::mutex> hold(mu_);
      const int seen = wakes_;
      if (!cv_.wait_until(hold, deadline, [&] { return wakes_ != seen; })) {
        ADD_FAILURE() << "no event of kind " << static_cast<int>(kind) << " in time";
        return events_;
      }
    }
  }

  // Drops the events taken so far.
  void Clear() { events_.clear(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  std::vector<ChatEvent> events_;
};

std::vector<std::string> Texts(const std::vector<ChatEvent>& events, Kind kind) {
  std::vector<std::string> texts;
  for (const ChatEvent& event : events) {
    if (event.kind != kind) continue;
    for (const shared::Message& message : event.messages) {
      texts.push_back(message.Sender + ": " + message.Content);
    }
  }
  return texts;
}

std::unique_ptr<CallClient> Connect() {
  Result<std::unique_ptr<CallClient>> client = CallClient::Connect({"127.0.0.1", 8080});
  EXPECT_TRUE(client) << client.error().text();
  return client ? std::move(client.value()) : nullptr;
}

void Post(const std::string& sender, const std::string& text) {
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(SendMessage(*client, sender, text, kPatience));
}

ChatLinkSettings Settings(std::chrono::milliseconds poll_interval) {
  ChatLinkSettings settings;
  settings.address = {"127.0.0.1", 8080};
  settings.name = "bob";
  settings.poll_interval = poll_interval;
  settings.timeout = kPatience;
  settings.backlog = 2;
  return settings;
}

using ChatLinkTest = e2e::E2eTest;

TEST_F(ChatLinkTest, ReportsTheNewestMessagesThenEachNewOneOnce) {
  auto server = StartServer();
  for (const char* text : {"one", "two", "three"}) Post("ann", text);
  EventLog log;
  ChatLink link(Settings(20ms), Connect(), log.Wake());
  std::vector<ChatEvent> events = log.AwaitKind(link, Kind::kHistory);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Texts(events, Kind::kHistory), (std::vector<std::string>{"ann: two", "ann: three"}));
  EXPECT_EQ(events[0].skipped, 1u);  // beyond the backlog: counted only
  log.Clear();

  // The user's own line comes back once, from the reply to its send; another's
  // message once, from a poll, however many polls pass.
  link.Send("mine");
  events = log.AwaitKind(link, Kind::kMessages);
  EXPECT_EQ(Texts(events, Kind::kMessages), (std::vector<std::string>{"bob: mine"}));
  log.Clear();
  Post("ann", "four");
  events = log.AwaitKind(link, Kind::kMessages);
  EXPECT_EQ(Texts(events, Kind::kMessages), (std::vector<std::string>{"ann: four"}));
  log.Clear();
  link.Send("fine");
  events = log.AwaitKind(link, Kind::kMessages);
  EXPECT_EQ(Texts(events, Kind::kMessages), (std::vector<std::string>{"bob: fine"}));
  EXPECT_EQ(link.waiting_lines(), 0u);
  EXPECT_TRUE(link.TakeUnsent().empty());
}

TEST_F(ChatLinkTest, ANewServerWhoseLongerHistoryDiffersIsReportedAsANewHistory) {
  auto server = StartServer();
  Post("ann", "old one");
  Post("ann", "old two");
  EventLog log;
  // Polls far apart: the link looks at the server when it opens and when a
  // line is entered, so the new server below is filled before it looks.
  ChatLink link(Settings(std::chrono::hours(1)), Connect(), log.Wake());
  log.AwaitKind(link, Kind::kHistory);
  log.Clear();

  server.reset();  // killed
  server = StartServer();
  for (const char* text : {"new one", "new two", "new three"}) Post("cy", text);
  // Longer than what the link has seen, and different: only the comparison of
  // the held messages tells it apart from a history that grew.
  link.Send("hello?");
  std::vector<ChatEvent> events = log.AwaitKind(link, Kind::kNewHistory);
  EXPECT_EQ(Texts(events, Kind::kNewHistory),
            (std::vector<std::string>{"cy: new two", "cy: new three"}));
  bool unconfirmed = false;
  for (const ChatEvent& event : events) {
    EXPECT_NE(event.kind, Kind::kMessages) << "nothing of the new history is news of the old";
    if (event.kind == Kind::kNewHistory) {
      EXPECT_EQ(event.skipped, 1u);
    }
    unconfirmed |= event.kind == Kind::kUnconfirmed;
  }
  // The line went out to the new server, unless its send was the one that
  // found the old connection broken: then it is reported, never sent twice.
  if (unconfirmed) {
    EXPECT_EQ(link.waiting_lines(), 0u);
  } else {
    log.Clear();
    events = log.AwaitKind(link, Kind::kMessages);
    EXPECT_EQ(Texts(events, Kind::kMessages), (std::vector<std::string>{"bob: hello?"}));
  }
}

TEST_F(ChatLinkTest, LinesEnteredWhileTheServerIsGoneWaitAndGoOutInOrder) {
  auto server = StartServer();
  EventLog log;
  ChatLink link(Settings(20ms), Connect(), log.Wake());
  log.AwaitKind(link, Kind::kHistory);
  server.reset();
  log.AwaitKind(link, Kind::kRetrying);
  link.Send("first");
  link.Send("second");
  EXPECT_EQ(link.waiting_lines(), 2u);
  log.Clear();
  server = StartServer();
  // Both histories are empty: nothing tells them apart, nor needs to.
  std::vector<ChatEvent> events = log.AwaitKind(link, Kind::kBack);
  while (Texts(events, Kind::kMessages).size() < 2) events = log.AwaitKind(link, Kind::kMessages);
  EXPECT_EQ(Texts(events, Kind::kMessages),
            (std::vector<std::string>{"bob: first", "bob: second"}));
  EXPECT_TRUE(server->AwaitLines(4));
  EXPECT_EQ(server->StdoutLines()[2], "Received message from bob: first");
  EXPECT_EQ(server->StdoutLines()[3], "Received message from bob: second");
}

TEST_F(ChatLinkTest, LinesNeverSentAreGivenBackWhenItStops) {
  auto server = StartServer();
  EventLog log;
  ChatLink link(Settings(20ms), Connect(), log.Wake());
  log.AwaitKind(link, Kind::kHistory);
  server.reset();
  log.AwaitKind(link, Kind::kRetrying);
  link.Send("kept");
  link.Stop();
  EXPECT_EQ(link.TakeUnsent(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace velmorin::client
