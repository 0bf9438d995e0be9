// The two protocols the load tool speaks: Velmorin's call protocol, and the
// text protocol of a Redis server doing the equivalent work (LRANGE of the
// whole list for GetHistory, RPUSH then LRANGE for SendMessage).
//
// A ProtocolStream is one connection's view: it appends requests to the
// outgoing bytes, and consumes incoming bytes, reporting each call whose
// reply has arrived in full. Velmorin's replies are read as a client of the
// chat server reads them: by the codec's decoder into the protocol's records,
// fields matched by name, a reply held until it has arrived whole. Redis
// replies are passed over as they arrive, only the few bytes that say where
// each one ends (and how many elements it carries) being read.
//
// Not thread-safe: one stream per connection, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmorin::bench {

enum class CallKind : std::uint8_t {
  kGet,   // the whole history
  kSend,  // append one message, then the whole history
  kFill,  // append messages only, as cheaply as the protocol allows
};

enum class Protocol : std::uint8_t { kVelmorin, kRedis };

// What is sent: the message of a kSend call is `sender` and a text of
// `text_size` bytes; kFill appends `fill_batch` such messages (Redis) or one
// (Velmorin, whose only way in is SendMessage).
struct Workload {
  std::string sender = "bench";
  std::size_t text_size = 64;
  std::size_t fill_batch = 100;
  std::string redis_key = "chat";
};

// Receives the calls whose replies are complete.
class Completions {
 public:
  virtual ~Completions() = default;
  // `history` is the number of messages in the reply's history (for a Redis
  // RPUSH-only call, the list length it reports); `error` when the server
  // answered with an error, or its reply could not be read.
  virtual void Done(std::uint64_t seq, std::uint64_t history, bool error) = 0;
};

class ProtocolStream {
 public:
  virtual ~ProtocolStream() = default;
  // Appends the request of call `seq` to `out`. Seq numbers are given in
  // increasing order.
  virtual void AppendRequest(CallKind kind, std::uint64_t seq, std::string& out) = 0;
  // Consumes a prefix of `data` and returns its length; what is left is an
  // incomplete item that must be offered again with more bytes behind it.
  // Returns SIZE_MAX when the bytes do not follow the protocol.
  virtual std::size_t Consume(const std::uint8_t* data, std::size_t size, Completions& done) = 0;
  // The most bytes Consume may need at once to make progress (the buffer
  // must be able to hold that many).
  virtual std::size_t WantedBytes() const = 0;
};

std::unique_ptr<ProtocolStream> MakeStream(Protocol protocol, const Workload& workload);

}  // namespace velmorin::bench
