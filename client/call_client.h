// The client side of the remote call protocol, over one TCP connection.
//
// A call writes a Request header (the request name "Service.Method" and a Seq
// number of the client's choosing) and the argument record on the client's
// own value stream, as two top-level values; the server answers with a
// Response header carrying the same Seq and then the reply record, or, when
// the Response's Error is not empty, an EmptyBody record. Responses may come
// in any order, so any number of calls can be in flight on one connection:
// each gets its own Seq (0, 1, 2, ... in the order the calls are started) and
// a reader thread pairs each response with its call by Seq and decodes the
// body into the reply record that call expects.
//
// Failures are values (Result): an error response delivers the server's
// Error text unchanged (Failure::kServer); a connection that cannot be made,
// breaks or is closed by the server fails every call in flight at once and
// every later call immediately (kConnection); a reply that cannot be decoded
// fails its call with the decoder's text (kReply); a call that gets no answer
// within the caller's time limit fails with kTimeout, and its late response,
// if any, is read and dropped. No call waits longer than its time limit.
//
// Thread safety: every member may be called from any number of threads at
// once. A PendingCall belongs to the thread that waits on it; it stays valid
// after its client is destroyed (it then fails).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/call_result.h"
#include "client/server_address.h"
#include "client/socket_source.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"

namespace velmorin::client {

using Clock = std::chrono::steady_clock;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Numbering of the client's own types; null: the process-wide registry. A
  // client with a registry of its own numbers its types as a fresh process
  // would: its Request header 64, then its argument records in first use.
  codec::TypeRegistry* registry = nullptr;
};

namespace detail {

// The failure text of a call that timed out.
inline constexpr std::string_view kNoReplyInTime = "no reply from the server in time";

// One call in flight: how to read its reply and where its outcome goes.
class CallState {
 public:
  virtual ~CallState() = default;
  // Decodes the reply body into the call's reply record (reader thread only).
  virtual Error ReadReply(codec::StreamDecoder& decoder) = 0;

  // Records the outcome and wakes the waiter; only the first outcome counts,
  // so a reply decoded after its call timed out is never looked at.
  void Finish(Failure failure, Error error);
  // Waits until the outcome is known or `deadline` passes; true when known.
  bool WaitUntil(Clock::time_point deadline);
  void Wait();
  Failure failure() const { return failure_; }  // after a true WaitUntil/Wait
  const Error& error() const { return error_; }

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Failure failure_ = Failure::kNone;
  Error error_;
};

// A reply is read into a record by the decoder, unless its type reads itself
// (a member `Error ReadFrom(codec::StreamDecoder&)`, as HistoryTail does).
template <class Reply>
class TypedCallState final : public CallState {
 public:
  explicit TypedCallState(Reply initial) : reply(std::move(initial)) {}
  Error ReadReply(codec::StreamDecoder& decoder) override {
    if constexpr (requires { reply.ReadFrom(decoder); }) {
      return reply.ReadFrom(decoder);
    } else {
      return decoder.ReadValue(reply);
    }
  }
  Reply reply;
};

// The calls in flight by Seq, and the end of the connection once it ended.
// Shared by the client and its PendingCalls.
class CallTable {
 public:
  // Enters a call under a new Seq; fails at once when the connection ended.
  Result<std::uint64_t> Add(std::shared_ptr<CallState> call);
  // Takes the call of `seq` out of the table; null when there is none.
  std::shared_ptr<CallState> Take(std::uint64_t seq);
  // Fails every call in flight and every later Add with `error`; only the
  // first end counts.
  void End(Error error);
  Error ended() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallState>> calls_;
  bool ended_ = false;
  Error end_;
};

}  // namespace detail

// A call that has been sent; Wait gives its outcome.
template <class Reply>
class PendingCall {
 public:
  PendingCall(std::shared_ptr<detail::TypedCallState<Reply>> state,
              std::shared_ptr<detail::CallTable> table, std::uint64_t seq,
              Clock::time_point deadline)
      : state_(std::move(state)), table_(std::move(table)), seq_(seq), deadline_(deadline) {}

  std::uint64_t seq() const { return seq_; }

  // The reply, or the failure; waits at most until the deadline given when
  // the call was started. Call once.
  Result<Reply> Wait() {
    if (!state_->WaitUntil(deadline_)) {
      // Give up (a call that was never entered under its Seq is finished
      // already, so it never gets here); a response that still comes is
      // dropped by the reader.
      if (table_ != nullptr) table_->Take(seq_);
      state_->Finish(Failure::kTimeout, Error::Text(std::string(detail::kNoReplyInTime)));
    }
    if (state_->failure() != Failure::kNone) return {state_->failure(), state_->error()};
    return std::move(state_->reply);
  }

 private:
  std::shared_ptr<detail::TypedCallState<Reply>> state_;
  std::shared_ptr<detail::CallTable> table_;
  std::uint64_t seq_;
  Clock::time_point deadline_;
};

class CallClient {
 public:
  // Connects to `address`; fails with "cannot connect to HOST:PORT: ...".
  static Result<std::unique_ptr<CallClient>> Connect(const ServerAddress& address,
                                                     ClientOptions options = {});
  // Takes over a connected stream socket (also a socketpair end).
  explicit CallClient(int fd, ClientOptions options = {});
  ~CallClient();  // Close()
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  // Sends the request `service_method` with `args`; the reply is decoded into
  // `reply` (a `Reply` record, or a type that reads itself). The call fails
  // with kTimeout when it is not answered within `timeout` (sending
  // included).
  template <class Reply, class Args>
  PendingCall<Reply> Start(std::string_view service_method, const Args& args,
                           std::chrono::milliseconds timeout, Reply reply = Reply{}) {
    const Clock::time_point deadline = Clock::now() + timeout;
    auto state = std::make_shared<detail::TypedCallState<Reply>>(std::move(reply));
    const std::uint64_t seq = Send(service_method, codec::TypeOf<Args>(), &args, state, deadline);
    return PendingCall<Reply>(std::move(state), table_, seq, deadline);
  }

  // Start and Wait.
  template <class Reply, class Args>
  Result<Reply> Call(std::string_view service_method, const Args& args,
                     std::chrono::milliseconds timeout) {
    return Start<Reply>(service_method, args, timeout).Wait();
  }

  // Ends the connection: every call in flight fails with "connection closed".
  // Idempotent.
  void Close();

  // Empty while the connection is usable; otherwise why it ended.
  Error connection_error() const { return table_->ended(); }
  std::size_t calls_in_flight() const { return table_->size(); }

 private:
  // Enters the call and writes its request; returns its Seq. Failures finish
  // `state`.
  std::uint64_t Send(std::string_view service_method, const codec::TypeInfo& args_type,
                     const void* args, const std::shared_ptr<detail::CallState>& state,
                     Clock::time_point deadline);
  // Writes all of `bytes` before `deadline`; kNone, kTimeout or kConnection.
  Failure SendAll(std::string_view bytes, Clock::time_point deadline, std::string& why);
  void ReadResponses();  // the reader thread
  void EndConnection(Error error);

  int fd_;
  codec::TypeRegistry& registry_;
  std::shared_ptr<detail::CallTable> table_ = std::make_shared<detail::CallTable>();

  // One request at a time on the wire: a sender waits for its turn until its
  // call's deadline at most. `sending_` and what follows it belong to the
  // thread whose turn it is.
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  bool sending_ = false;
  codec::StringSink outgoing_;
  codec::StreamEncoder encoder_;

  SocketSource incoming_;
  codec::StreamDecoder decoder_;  // reader thread only
  std::thread reader_;

  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace velmorin::client
