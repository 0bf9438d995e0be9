// A history kept encoded (the chat history's own storage) goes on the wire
// byte for byte as the same messages encoded one by one: whether the encoder
// copies the kept bytes, hands them to the sink as borrowed pieces, or the
// write buffer sends them from where they are; for histories with empty
// fields, zero bytes, long texts and many messages, and for the replies of the
// chat service itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "callserver/write_buffer.h"
#include "codec/stream_encoder.h"
#include "server/server.h"
#include "shared/chat_records.h"
#include "tests/encoder/wire_bytes.h"

namespace velmorin::codec {
namespace {

using shared::GetHistoryReply;
using shared::Message;
using shared::MessageList;
using shared::SendMessageReply;
using testing::ByteVector;
using testing::Hex;

struct HistoryCase {
  std::string name;
  std::vector<Message> messages;
};

std::vector<HistoryCase> Cases() {
  std::vector<HistoryCase> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"empty fields", {{"", ""}, {"", "x"}, {"x", ""}, {"", ""}}});
  cases.push_back({"zero bytes",
                   {{std::string("\0a\0", 3), std::string(5, '\0')}, {"", std::string(1, '\0')}}});
  cases.push_back({"lengths around one byte",
                   {{"s", std::string(127, 'c')},
                    {std::string(128, 's'), std::string(255, 'c')},
                    {"s", std::string(256, 'c')}}});
  // Longer than the first segments of the store: elements cross them.
  cases.push_back({"long texts",
                   {{"a", std::string(5000, 'x')},
                    {std::string(70000, 'y'), "b"},
                    {"c", std::string(1 << 20, '\0')}}});
  std::vector<Message> many;
  for (int i = 0; i < 5000; ++i) {
    many.push_back({std::string(i % 5 == 0 ? 0 : i % 11, 's'),
                    std::string(static_cast<std::size_t>((i * 37) % 500), static_cast<char>(i))});
  }
  cases.push_back({"many messages", std::move(many)});
  return cases;
}

// Element by element, as a decoder fills a list: the encoder writes it
// message by message.
MessageList AsValues(const std::vector<Message>& messages) {
  MessageList list;
  for (const Message& m : messages) list.emplace_back() = m;
  return list;
}

// Kept encoded, as the chat history is.
MessageList AsEncoded(const std::vector<Message>& messages) {
  MessageList list;
  for (const Message& m : messages) list.push_back(m);
  return list;
}

// Joins the pieces of each message and counts the borrowed bytes.
class PieceSink final : public ByteSink {
 public:
  Error Write(Bytes bytes) override {
    all.insert(all.end(), bytes.begin(), bytes.end());
    return {};
  }
  Error WritePieces(std::span<const Piece> pieces) override {
    for (const Piece& p : pieces) {
      all.insert(all.end(), p.bytes.begin(), p.bytes.end());
      if (p.borrowed) borrowed += p.bytes.size();
    }
    return {};
  }
  ByteVector all;
  std::size_t borrowed = 0;
};

// The whole stream (descriptions and value) of one reply on a fresh process.
template <class Reply, class Sink>
ByteVector Stream(const Reply& reply, Sink& sink, ValueLifetime lifetime) {
  TypeRegistry registry;
  StreamEncoder encoder(sink, registry);
  EXPECT_FALSE(encoder.WriteValue(TypeOf<Reply>(), &reply, lifetime));
  return sink.all;
}

ByteVector ThroughWriteBuffer(const GetHistoryReply& reply) {
  callserver::WriteBuffer buffer;
  TypeRegistry registry;
  StreamEncoder encoder(buffer, registry);
  EXPECT_FALSE(encoder.WriteValue(TypeOf<GetHistoryReply>(), &reply, ValueLifetime::kUntilSent));
  return buffer.Joined();
}

TEST(CachedHistoryTest, KeptBytesGoOutAsAFreshEncoding) {
  for (const HistoryCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    GetHistoryReply fresh{AsValues(c.messages)};
    GetHistoryReply kept{AsEncoded(c.messages)};
    ASSERT_EQ(fresh.History, kept.History);
    PieceSink fresh_sink, copied_sink, borrowed_sink;
    const ByteVector expected = Stream(fresh, fresh_sink, ValueLifetime::kCall);
    EXPECT_EQ(Hex(Stream(kept, copied_sink, ValueLifetime::kCall)), Hex(expected));
    EXPECT_EQ(copied_sink.borrowed, 0u);
    EXPECT_EQ(Hex(Stream(kept, borrowed_sink, ValueLifetime::kUntilSent)), Hex(expected));
    EXPECT_EQ(Hex(ThroughWriteBuffer(kept)), Hex(expected));
    if (c.messages.size() >= 1000) {
      EXPECT_GT(borrowed_sink.borrowed, 0u);  // served from the kept bytes indeed
    }

    SendMessageReply fresh_send{true, fresh.History};
    SendMessageReply kept_send{true, kept.History};
    PieceSink a, b;
    EXPECT_EQ(Hex(Stream(kept_send, b, ValueLifetime::kUntilSent)),
              Hex(Stream(fresh_send, a, ValueLifetime::kCall)));
  }
}

// Standard output goes to /dev/null while the service prints its lines.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(CachedHistoryTest, ChatRepliesGoOutAsAFreshEncodingAndStaySnapshots) {
  server::ChatServer chat;
  std::vector<Message> sent;
  std::vector<GetHistoryReply> snapshots;
  {
    QuietStdout quiet;
    for (const HistoryCase& c : Cases()) {
      for (const Message& m : c.messages) {
        shared::SendMessageReply reply;
        ASSERT_FALSE(chat.SendMessage({m.Sender, m.Content}, reply));
        sent.push_back(m);
        ASSERT_EQ(reply.History.size(), sent.size());
      }
      GetHistoryReply now;
      ASSERT_FALSE(chat.GetHistory({}, now));
      snapshots.push_back(now);
    }
  }
  // Every snapshot, taken while the history went on growing, still writes
  // exactly the messages it had, as a fresh encoding of them would.
  std::size_t expected_size = 0;
  std::size_t i = 0;
  for (const HistoryCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    expected_size += c.messages.size();
    const GetHistoryReply& kept = snapshots[i++];
    ASSERT_EQ(kept.History.size(), expected_size);
    GetHistoryReply fresh{
        AsValues({sent.begin(), sent.begin() + static_cast<long>(expected_size)})};
    PieceSink a, b;
    EXPECT_EQ(Hex(Stream(kept, b, ValueLifetime::kUntilSent)),
              Hex(Stream(fresh, a, ValueLifetime::kCall)));
  }
}

}  // namespace
}  // namespace velmorin::codec
