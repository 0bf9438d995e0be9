#include "bench/load/load_protocols.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>

#include "codec/byte_io.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "codec/wire_primitives.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::bench {

namespace {

constexpr std::size_t kNotProtocol = SIZE_MAX;

// ---- Velmorin ---------------------------------------------------------------

// The unsigned encoding at `p` (at most `size` bytes): false when incomplete.
bool ReadUnsigned(const std::uint8_t* p, std::size_t size, std::uint64_t& value,
                  std::size_t& length) {
  const codec::UnsignedRead r = codec::ReadUnsignedAt(p, size);
  if (r.status != codec::UnsignedRead::Status::kOk) return false;
  value = r.value;
  length = r.size;
  return true;
}

// Reads the requests' responses as they come: type descriptions are passed
// over, a Response header is read for its Seq, its Error and the method it
// answers, and the body that follows is passed over after the few bytes
// that hold its history's length. Values alternate strictly, header then
// body, because the server never interleaves two responses.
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
    out.append(sink_.data);
    sink_.data.clear();
  }

  std::size_t Consume(const std::uint8_t* data, std::size_t size, Completions& done) override {
    std::size_t pos = 0;
    for (;;) {
      if (skip_ > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size - pos));
        pos += take;
        skip_ -= take;
        if (skip_ > 0) return pos;
        if (body_pending_) {
          body_pending_ = false;
          done.Done(seq_, history_, error_);
        }
        continue;
      }
      std::uint64_t n;
      std::size_t prefix;
      if (!ReadUnsigned(data + pos, size - pos, n, prefix)) return pos;
      if (n == 0) return kNotProtocol;
      const std::size_t peek = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPeek));
      if (size - pos - prefix < peek) return pos;
      const std::uint8_t* p = data + pos + prefix;
      std::uint64_t raw_id;
      std::size_t id_length;
      if (!ReadUnsigned(p, peek, raw_id, id_length)) return kNotProtocol;
      if ((raw_id & 1u) != 0) {  // a negative identifier: a type description
        pos += prefix;
        skip_ = n;
        continue;
      }
      if (!in_body_) {
        wanted_ = std::max<std::size_t>(wanted_, static_cast<std::size_t>(n) + prefix);
        if (size - pos - prefix < n) return pos;
        if (!ReadHeader(p + id_length, static_cast<std::size_t>(n) - id_length)) return kNotProtocol;
        pos += prefix + static_cast<std::size_t>(n);
        in_body_ = true;
        continue;
      }
      history_ = BodyHistory(p + id_length, peek - id_length);
      in_body_ = false;
      body_pending_ = true;
      pos += prefix;
      skip_ = n;
    }
  }

  std::size_t WantedBytes() const override { return wanted_; }

 private:
  static constexpr std::size_t kPeek = 32;

  // A Response record: ServiceMethod (0, text), Seq (1, unsigned), Error (2, text).
  bool ReadHeader(const std::uint8_t* p, std::size_t size) {
    seq_ = 0;
    error_ = false;
    send_reply_ = false;
    std::size_t pos = 0;
    std::uint64_t field = static_cast<std::uint64_t>(-1);
    for (;;) {
      std::uint64_t delta, v;
      std::size_t len;
      if (!ReadUnsigned(p + pos, size - pos, delta, len)) return false;
      pos += len;
      if (delta == 0) return true;
      field += delta;
      if (!ReadUnsigned(p + pos, size - pos, v, len)) return false;
      pos += len;
      if (field == 1) {
        seq_ = v;
        continue;
      }
      if (field != 0 && field != 2) return false;
      if (v > size - pos) return false;
      if (field == 0) {
        std::string_view method(reinterpret_cast<const char*>(p + pos), v);
        send_reply_ = method.ends_with(".SendMessage");
      } else {
        error_ = true;
      }
      pos += v;
    }
  }

  // The history length of a GetHistoryReply (History is field 0) or a
  // SendMessageReply (Success, a boolean, is field 0 and History field 1);
  // 0 for an empty history or an EmptyBody.
  std::uint64_t BodyHistory(const std::uint8_t* p, std::size_t size) const {
    if (error_) return 0;
    std::size_t pos = 0;
    std::uint64_t field = static_cast<std::uint64_t>(-1);
    const std::uint64_t list_field = send_reply_ ? 1 : 0;
    for (;;) {
      std::uint64_t delta, v;
      std::size_t len;
      if (!ReadUnsigned(p + pos, size - pos, delta, len) || delta == 0) return 0;
      pos += len;
      field += delta;
      if (!ReadUnsigned(p + pos, size - pos, v, len)) return 0;
      pos += len;
      if (field == list_field) return v;
    }
  }

  shared::SendMessageArgs send_args_;
  codec::StringSink sink_;
  codec::StreamEncoder encoder_{sink_};

  std::uint64_t skip_ = 0;      // bytes of the current message still to pass over
  bool body_pending_ = false;   // the call completes when the skip ends
  bool in_body_ = false;        // the next value is a body
  std::uint64_t seq_ = 0;
  bool error_ = false;
  bool send_reply_ = false;
  std::uint64_t history_ = 0;
  std::size_t wanted_ = 64 * 1024;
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
          ok = ReplyDone(static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0)), false, done);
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
