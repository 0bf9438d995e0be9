// ChatServer: the history, its snapshots, and the received-message line.
#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fd_capture.h"

namespace velmorin::server {
namespace {

using shared::GetHistoryArgs;
using shared::GetHistoryReply;
using shared::Message;
using shared::MessageList;
using shared::SendMessageArgs;
using shared::SendMessageReply;
using test_support::FileCapture;
using test_support::PacketCapture;

// Drives a ChatServer directly, without a network, and checks the replies, the stored history and
// the text on standard output. Sends run inside a capture of fd 1 that is read back before the
// assertions, because a failing assertion prints to that same descriptor. Reply histories are
// turned into plain vectors by Copy, which gives an independent value to compare with after the
// server's history has moved on. Line rebuilds the expected console text, so console order can be
// checked against history order.
std::vector<Message> Copy(const MessageList& list) { return {list.begin(), list.end()}; }

std::string Line(const std::string& sender, const std::string& content) {
  return "Received message from " + sender + ": " + content + "\n";
}

// Sends with standard output captured; returns the reply and what was written.
struct Sent {
  SendMessageReply reply;
  Error error;
  // One element per write call, so a line sent in two pieces would show up as two strings.
  std::vector<std::string> writes;
};
// Uses a packet socket rather than a file because write boundaries matter here. Writes() puts
// standard output back before the function returns, so callers are free to assert on the result.
Sent SendCaptured(ChatServer& chat, const SendMessageArgs& args) {
  Sent sent;
  PacketCapture out(STDOUT_FILENO);
  sent.error = chat.SendMessage(args, sent.reply);
  sent.writes = out.Writes();
  return sent;
}

TEST(ChatServerTest, EmptyHistoryThenFirstMessage) {
  ChatServer chat;
  GetHistoryReply empty;
  EXPECT_FALSE(chat.GetHistory({}, empty).failed());
  EXPECT_TRUE(empty.History.empty());

  Sent first = SendCaptured(chat, {"ann", "hello"});
  EXPECT_FALSE(first.error.failed());
  EXPECT_TRUE(first.reply.Success);
  EXPECT_EQ(Copy(first.reply.History), (std::vector<Message>{{"ann", "hello"}}));
}

// The console line is the format's fixed text with both texts inserted byte
// for byte, handed over in exactly one write.
TEST(ChatServerTest, ReceivedMessageLineIsOneWriteByteForByte) {
  struct Case {
    std::string sender;
    std::string content;
    std::string line;
  };
  // The explicit lengths keep the NUL bytes; built from a bare literal, the first string would end
  // after "a".
  const std::string nul_sender("a\0b", 3);
  const std::string nul_content("\0", 1);
  const std::string long_content(60000, 'x');
  const Case cases[] = {
      {"", "", "Received message from : \n"},
      {"ann", "hello", "Received message from ann: hello\n"},
      {"%s", "%s%d%n%%", "Received message from %s: %s%d%n%%\n"},
      {"a\nb", "one\ntwo\r\n", "Received message from a\nb: one\ntwo\r\n\n"},
      {nul_sender, nul_content, "Received message from " + nul_sender + ": " + nul_content + "\n"},
      {"bob", long_content, "Received message from bob: " + long_content + "\n"},
      {"\xff\xfe", "caf\xc3\xa9", "Received message from \xff\xfe: caf\xc3\xa9\n"},
  };
  // One server takes all the cases, so after case n the reply must hold n messages with the newest
  // at index n - 1.
  ChatServer chat;
  std::size_t n = 0;
  for (const Case& c : cases) {
    // PrintToString escapes control and NUL bytes, and the cut at 60 keeps the 60000-character
    // case from flooding a failure report.
    SCOPED_TRACE(::testing::PrintToString(c.line.substr(0, 60)));
    Sent sent = SendCaptured(chat, {c.sender, c.content});
    ++n;
    EXPECT_EQ(sent.writes, std::vector<std::string>{c.line});
    ASSERT_EQ(sent.reply.History.size(), n);
    EXPECT_EQ(sent.reply.History[n - 1], (Message{c.sender, c.content}));
    EXPECT_TRUE(sent.reply.Success);
  }
}

TEST(ChatServerTest, EqualMessagesAreBothStored) {
  ChatServer chat;
  FileCapture out(STDOUT_FILENO);
  SendMessageReply a, b;
  chat.SendMessage({"ann", "hi"}, a);
  chat.SendMessage({"ann", "hi"}, b);
  std::string text = out.Text();
  EXPECT_EQ(Copy(b.History), (std::vector<Message>{{"ann", "hi"}, {"ann", "hi"}}));
  EXPECT_EQ(text, Line("ann", "hi") + Line("ann", "hi"));
}

// A reply is a snapshot: appends made after it was taken (crossing the
// history's internal storage boundaries) do not show in it.
TEST(ChatServerTest, RepliesAreSnapshots) {
  ChatServer chat;
  FileCapture out(STDOUT_FILENO);
  SendMessageReply sent_reply;
  GetHistoryReply got_reply;
  for (int i = 0; i < 20; ++i) {
    SendMessageReply r;
    chat.SendMessage({"s", std::to_string(i)}, r);
    // Taken after messages 0 to 4, so this reply must stay at five elements however far the
    // history grows.
    if (i == 4) sent_reply = r;
  }
  chat.GetHistory({}, got_reply);
  // Copied out before the next 280 appends; comparing the replies with these vectors afterwards
  // reveals any change to what the replies show.
  const std::vector<Message> sent_before = Copy(sent_reply.History);
  const std::vector<Message> got_before = Copy(got_reply.History);
  for (int i = 20; i < 300; ++i) {
    SendMessageReply r;
    chat.SendMessage({"s", std::to_string(i)}, r);
  }
  // The text is not needed; the call puts standard output back before the first assertion.
  out.Text();
  EXPECT_EQ(sent_before.size(), 5u);
  EXPECT_EQ(Copy(sent_reply.History), sent_before);
  EXPECT_EQ(got_before.size(), 20u);
  EXPECT_EQ(Copy(got_reply.History), got_before);

  GetHistoryReply now;
  chat.GetHistory({}, now);
  ASSERT_EQ(now.History.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(now.History[i].Content, std::to_string(i));
}

// n senders with m messages each, and readers at the same time. Every
// SendMessage reply ends with its own message and is a prefix of the final
// history; every GetHistory reply is a prefix too; each sender's messages keep
// their order; the console lines follow the history order exactly.
TEST(ChatServerTest, ConcurrentSendersSeeConsistentSnapshots) {
  constexpr int kSenders = 4;
  constexpr int kEach = 150;
  constexpr int kReaders = 2;
  ChatServer chat;
  // Sized up front, and each thread appends to the inner vector of its own index, so the threads
  // need no lock for their results.
  std::vector<std::vector<SendMessageReply>> replies(kSenders);
  std::vector<std::vector<GetHistoryReply>> reads(kReaders);
  std::atomic<int> senders_left{kSenders};

  std::string console;
  {
    FileCapture out(STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          SendMessageReply reply;
          chat.SendMessage({"sender" + std::to_string(s), std::to_string(i)}, reply);
          replies[s].push_back(std::move(reply));
        }
        senders_left.fetch_sub(1);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        // Readers stop when the last sender is done or after 400 replies, which bounds how many
        // snapshots are kept.
        while (senders_left.load() > 0 && reads[r].size() < 400) {
          GetHistoryReply reply;
          chat.GetHistory({}, reply);
          reads[r].push_back(std::move(reply));
        }
      });
    }
    for (auto& t : threads) t.join();
    // Read after the joins, so the lines of all 600 sends are in the file.
    console = out.Text();
  }

  GetHistoryReply last;
  chat.GetHistory({}, last);
  const std::vector<Message> history = Copy(last.History);
  ASSERT_EQ(history.size(), std::size_t{kSenders * kEach});

  // The size test comes first: without it, std::equal could run past the end of history for a
  // longer list.
  auto is_prefix = [&](const MessageList& list) {
    return list.size() <= history.size() && std::equal(list.begin(), list.end(), history.begin());
  };
  for (int s = 0; s < kSenders; ++s) {
    std::size_t previous = 0;
    for (int i = 0; i < kEach; ++i) {
      const MessageList& h = replies[s][i].History;
      ASSERT_TRUE(replies[s][i].Success);
      // Each reply includes the sender's own new message on top of what its previous reply held,
      // so the size must strictly grow.
      ASSERT_GT(h.size(), previous);
      // Holds even with other senders active, so the snapshot has to be taken together with the
      // append, before another message can follow it.
      ASSERT_EQ(h[h.size() - 1], (Message{"sender" + std::to_string(s), std::to_string(i)}));
      ASSERT_TRUE(is_prefix(h)) << "sender " << s << " call " << i;
      previous = h.size();
    }
  }
  for (const auto& per_reader : reads) {
    for (const GetHistoryReply& r : per_reader) ASSERT_TRUE(is_prefix(r.History));
  }

  // Rebuilt from the final history, so two lines printed in a different order than their messages
  // were stored would fail the comparison.
  std::string expected;
  for (const Message& m : history) expected += Line(m.Sender, m.Content);
  EXPECT_EQ(console, expected);
}

}  // namespace
}  // namespace velmorin::server
