#include "bench/load/load_protocols.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::bench {

namespace {

constexpr std::size_t kNotProtocol = SIZE_MAX;

// ---- Velmorin ---------------------------------------------------------------

// The bytes offered to one Consume call, as the decoder's source. Bytes not
// offered yet have not arrived: a Take that needs them answers kPending, and
// the decoder undoes its call, to be repeated when more bytes are offered.
// Positions count from the start of the connection's stream.
class OfferedBytes final : public codec::ByteSource {
 public:
  void Offer(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
  }
  // Bytes of the offer that the decoder has consumed; they are never
  // offered again.
  std::size_t Consumed() {
    const std::size_t used = pos_;
    base_ += pos_;
    return used;
  }

  codec::SourceRead Take(std::size_t count) override {
    if (count > size_ - pos_) return {codec::SourceRead::Status::kPending, {}, {}};
    const codec::Bytes out(data_ + pos_, count);
    pos_ += count;
    return {codec::SourceRead::Status::kOk, out, {}};
  }
  std::uint64_t Tell() const override { return base_ + pos_; }
  void Seek(std::uint64_t position) override { pos_ = static_cast<std::size_t>(position - base_); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;
};

// A history read exactly as the chat client reads it (the list and every
// Message by the same plans, fields matched by name and checked, the same
// failures) but not kept: only the number of messages stays. The decoder
// passes over messages it can prove it would read without a failure, and
// decodes any other into one reused Message, which then fails as the
// client's would. What a reply costs the tool is then about what passing
// over its bytes costs, not the storage of a history it never looks at.
class CountedHistory {
 public:
  std::size_t size() const { return count_; }
  void clear() { count_ = 0; }
  shared::Message* Append() {
    ++count_;
    return &element_;
  }
  void AddUnkept(std::size_t count) { count_ += count; }
  const shared::Message* At(std::size_t) const { return &element_; }

 private:
  std::size_t count_ = 0;
  shared::Message element_;
};

constexpr auto DescribeList(codec::Tag<CountedHistory>) {
  return codec::List<CountedHistory, shared::Message>(codec::ListOps{
      [](const void* l) { return static_cast<const CountedHistory*>(l)->size(); },
      [](const void* l, std::size_t i) -> const void* {
        return static_cast<const CountedHistory*>(l)->At(i);
      },
      [](void* l) { static_cast<CountedHistory*>(l)->clear(); },
      [](void*, std::size_t) {},
      [](void* l) -> void* { return static_cast<CountedHistory*>(l)->Append(); },
      nullptr,
      [](void* l, std::size_t count) { static_cast<CountedHistory*>(l)->AddUnkept(count); },
  });
}

// The two reply records of the chat service, field for field, with the
// history counted (the decoder sees the same names and kinds).
struct GetHistoryCount {
  CountedHistory History;
};
struct SendMessageCount {
  bool Success = false;
  CountedHistory History;
};

constexpr auto DescribeRecord(codec::Tag<GetHistoryCount>) {
  return codec::Record<GetHistoryCount>("shared", "GetHistoryReply",
                                        codec::Field<&GetHistoryCount::History>("History"));
}
constexpr auto DescribeRecord(codec::Tag<SendMessageCount>) {
  return codec::Record<SendMessageCount>("shared", "SendMessageReply",
                                         codec::Field<&SendMessageCount::Success>("Success"),
                                         codec::Field<&SendMessageCount::History>("History"));
}

// Reads the responses with the codec's decoder into the protocol's records,
// as the call client does: a Response header, then its body decoded into the
// reply record of the call its Seq names (matched by field name, whatever
// numbers the server gives its types and fields; the history counted, see
// CountedHistory), or, for an error response or a Seq no call waits for, read
// and dropped. A body that cannot be decoded
// fails its call only; a header that cannot be decoded ends the connection.
class VelmorinStream final : public ProtocolStream {
 public:
  explicit VelmorinStream(const Workload& workload)
      : send_args_{workload.sender, std::string(workload.text_size, 'm')} {}

  void AppendRequest(CallKind kind, std::uint64_t seq, std::string& out) override {
    if (kind == CallKind::kGet) {
      (void)encoder_.WriteValue(protocol::Request{"ChatServer.GetHistory", seq});
      (void)encoder_.WriteValue(shared::GetHistoryArgs{});
    } else {
      (void)encoder_.WriteValue(protocol::Request{"ChatServer.SendMessage", seq});
      (void)encoder_.WriteValue(send_args_);
    }
    calls_.push_back({seq, kind});
    out.append(sink_.data);
    sink_.data.clear();
  }

  std::size_t Consume(const std::uint8_t* data, std::size_t size, Completions& done) override {
    source_.Offer(data, size);
    for (;;) {
      if (!in_body_) {
        // Cleared, not replaced: the texts keep their storage from call to call.
        header_.ServiceMethod.clear();
        header_.Seq = 0;
        header_.Error.clear();
        const Error e = decoder_.ReadValue(header_);
        if (decoder_.NeedsInput()) break;
        if (e) return kNotProtocol;
        in_body_ = true;
        // A response whose Seq no call waits for any more is dropped.
        const auto call = std::find_if(calls_.begin(), calls_.end(),
                                       [&](const Pending& p) { return p.seq == header_.Seq; });
        answered_ = call != calls_.end();
        if (answered_) {
          kind_ = call->kind;
          *call = calls_.back();  // the order of calls in flight does not matter
          calls_.pop_back();
        }
        // An error response answers its call at once; its body (an
        // EmptyBody) is passed over.
        if (answered_ && !header_.Error.empty()) {
          done.Done(header_.Seq, 0, true);
          answered_ = false;
        }
      }
      std::uint64_t history = 0;
      Error e;
      if (!answered_) {
        e = decoder_.SkipValue();
      } else if (kind_ == CallKind::kGet) {
        get_reply_.History.clear();
        e = decoder_.ReadValue(get_reply_);
        history = get_reply_.History.size();
      } else {
        send_reply_.Success = false;
        send_reply_.History.clear();
        e = decoder_.ReadValue(send_reply_);
        history = send_reply_.History.size();
      }
      if (decoder_.NeedsInput()) break;
      in_body_ = false;
      // A body that cannot be read fails its call; the stream goes on with
      // the next message.
      if (answered_) done.Done(header_.Seq, e ? 0 : history, static_cast<bool>(e));
    }
    return source_.Consumed();
  }

  std::size_t WantedBytes() const override { return 64 * 1024; }

 private:
  shared::SendMessageArgs send_args_;
  codec::StringSink sink_;
  codec::StreamEncoder encoder_{sink_};

  OfferedBytes source_;
  codec::StreamDecoder decoder_{source_};
  // Calls in flight: a connection has few, so a search beats a map's
  // allocation per call.
  struct Pending {
    std::uint64_t seq;
    CallKind kind;
  };
  std::vector<Pending> calls_;
  // The response being read; its header is kept while its body has not all
  // arrived.
  bool in_body_ = false;
  bool answered_ = false;
  CallKind kind_ = CallKind::kGet;
  protocol::Response header_;
  GetHistoryCount get_reply_;
  SendMessageCount send_reply_;
};

// ---- Redis ------------------------------------------------------------------

void AppendBulk(std::string& out, std::string_view bytes) {
  out.push_back('$');
  out.append(std::to_string(bytes.size()));
  out.append("\r\n");
  out.append(bytes);
  out.append("\r\n");
}

// Replies come in request order. A GetHistory is one LRANGE (one reply), a
// SendMessage an RPUSH and an LRANGE sent together (two replies, the call
// ends with the second), a fill one RPUSH of several elements.
class RedisStream final : public ProtocolStream {
 public:
  explicit RedisStream(const Workload& workload) {
    const std::string element = workload.sender + std::string(workload.text_size, 'm');
    lrange_ = "*4\r\n$6\r\nLRANGE\r\n";
    AppendBulk(lrange_, workload.redis_key);
    lrange_.append("$1\r\n0\r\n$2\r\n-1\r\n");
    rpush_ = "*3\r\n$5\r\nRPUSH\r\n";
    AppendBulk(rpush_, workload.redis_key);
    AppendBulk(rpush_, element);
    fill_ = "*" + std::to_string(2 + workload.fill_batch) + "\r\n$5\r\nRPUSH\r\n";
    AppendBulk(fill_, workload.redis_key);
    for (std::size_t i = 0; i < workload.fill_batch; ++i) AppendBulk(fill_, element);
  }

  void AppendRequest(CallKind kind, std::uint64_t seq, std::string& out) override {
    switch (kind) {
      case CallKind::kGet:
        out.append(lrange_);
        calls_.push_back({seq, 1, 0, false});
        break;
      case CallKind::kSend:
        out.append(rpush_).append(lrange_);
        calls_.push_back({seq, 2, 0, false});
        break;
      case CallKind::kFill:
        out.append(fill_);
        calls_.push_back({seq, 1, 0, false});
        break;
    }
  }

  std::size_t Consume(const std::uint8_t* data, std::size_t size, Completions& done) override {
    std::size_t pos = 0;
    for (;;) {
      if (bulk_skip_ > 0) {
        const std::size_t take = std::min(bulk_skip_, size - pos);
        pos += take;
        bulk_skip_ -= take;
        if (bulk_skip_ > 0) return pos;
        if (elements_left_ == 0) {
          in_array_ = false;
          if (!ReplyDone(array_count_, false, done)) return kNotProtocol;
        }
        continue;
      }
      const void* nl = std::memchr(data + pos, '\n', size - pos);
      if (nl == nullptr) return size - pos > 4096 ? kNotProtocol : pos;
      const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data);
      if (end == pos || data[end - 1] != '\r') return kNotProtocol;
      const char type = static_cast<char>(data[pos]);
      std::int64_t number = 0;
      if (type != '+' && type != '-') {
        if (!ParseNumber(data + pos + 1, end - 1 - (pos + 1), number)) return kNotProtocol;
      }
      pos = end + 1;
      if (in_array_) {
        if (type != '$') return kNotProtocol;
        --elements_left_;
        bulk_skip_ = number < 0 ? 0 : static_cast<std::size_t>(number) + 2;
        if (bulk_skip_ == 0 && elements_left_ == 0) {
          in_array_ = false;
          if (!ReplyDone(array_count_, false, done)) return kNotProtocol;
        }
        continue;
      }
      bool ok = true;
      switch (type) {
        case '*':
          if (number <= 0) {
            ok = ReplyDone(0, false, done);
          } else {
            in_array_ = true;
            elements_left_ = static_cast<std::uint64_t>(number);
            array_count_ = elements_left_;
          }
          break;
        case ':':
          ok =
              ReplyDone(static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0)), false, done);
          break;
        case '+':
          ok = ReplyDone(0, false, done);
          break;
        case '-':
          ok = ReplyDone(0, true, done);
          break;
        default:
          return kNotProtocol;
      }
      if (!ok) return kNotProtocol;
    }
  }

  std::size_t WantedBytes() const override { return 64 * 1024; }

 private:
  struct Call {
    std::uint64_t seq;
    int replies_left;
    std::uint64_t history;
    bool error;
  };

  static bool ParseNumber(const std::uint8_t* p, std::size_t size, std::int64_t& out) {
    if (size == 0) return false;
    bool negative = p[0] == '-';
    std::size_t i = negative ? 1 : 0;
    if (i == size) return false;
    std::int64_t v = 0;
    for (; i < size; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      v = v * 10 + (p[i] - '0');
    }
    out = negative ? -v : v;
    return true;
  }

  // One top-level reply has arrived; the call at the head ends with its last.
  bool ReplyDone(std::uint64_t history, bool error, Completions& done) {
    if (calls_.empty()) return false;
    Call& call = calls_.front();
    call.history = history;
    call.error = call.error || error;
    if (--call.replies_left == 0) {
      done.Done(call.seq, call.history, call.error);
      calls_.pop_front();
    }
    return true;
  }

  std::string lrange_, rpush_, fill_;
  std::deque<Call> calls_;
  bool in_array_ = false;
  std::uint64_t elements_left_ = 0;
  std::uint64_t array_count_ = 0;
  std::size_t bulk_skip_ = 0;
};

}  // namespace

std::unique_ptr<ProtocolStream> MakeStream(Protocol protocol, const Workload& workload) {
  if (protocol == Protocol::kRedis) return std::make_unique<RedisStream>(workload);
  return std::make_unique<VelmorinStream>(workload);
}

}  // namespace velmorin::bench
