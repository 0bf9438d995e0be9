/*
 * Lets many threads make calls over one socket while a single thread reads the responses. A sender
 * waits for its turn, enters its call in the table under a new Seq, encodes header and arguments
 * into one buffer and sends it; the reader takes each response's call out of the table and
 * finishes it. The first outcome of a call and the first end of the connection win, so a timeout,
 * a failed send and the reader may race.
 */
#include "client/call_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "client/tcp_connect.h"

namespace velmorin::client {

namespace detail {

void CallState::Finish(Failure failure, Error error) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Once done_ is set, the outcome no longer changes, which lets the waiter read it without the
    // lock.
    if (done_) return;
    done_ = true;
    failure_ = failure;
    error_ = std::move(error);
  }
  done_cv_.notify_all();
}

bool CallState::WaitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mu_);
  // The predicate covers an outcome recorded before the wait began as well as spurious wake-ups,
  // and is checked once more at the deadline.
  return done_cv_.wait_until(hold, deadline, [&] { return done_; });
}

void CallState::Wait() {
  std::unique_lock<std::mutex> hold(mu_);
  done_cv_.wait(hold, [&] { return done_; });
}

Result<std::uint64_t> CallTable::Add(std::shared_ptr<CallState> call) {
  std::lock_guard<std::mutex> hold(mu_);
  // Checked under the same lock as the insertion, so a call racing with End is either refused here
  // or failed by End, and not left waiting.
  if (ended_) return {Failure::kConnection, end_};
  const std::uint64_t seq = next_seq_++;
  calls_.emplace(seq, std::move(call));
  return seq;
}

std::shared_ptr<CallState> CallTable::Take(std::uint64_t seq) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = calls_.find(seq);
  if (it == calls_.end()) return nullptr;
  std::shared_ptr<CallState> call = std::move(it->second);
  calls_.erase(it);
  return call;
}

void CallTable::End(Error error) {
  std::unordered_map<std::uint64_t, std::shared_ptr<CallState>> failing;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (ended_) return;
    ended_ = true;
    end_ = error;
    // Moving the calls out lets them be finished below without holding the table's lock.
    failing.swap(calls_);
  }
  for (auto& [seq, call] : failing) call->Finish(Failure::kConnection, error);
}

Error CallTable::ended() const {
  std::lock_guard<std::mutex> hold(mu_);
  return end_;
}

std::size_t CallTable::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return calls_.size();
}

}  // namespace detail

namespace {

// The text a call gets when the server's stream cannot give the next header.
Error ConnectionEnd(const Error& read_error) {
  switch (read_error.kind()) {
    case ErrorKind::kEndOfStream:
      return Error::Text("connection closed by the server");
    case ErrorKind::kCutOff:
      return Error::Text("connection closed by the server in the middle of a response");
    case ErrorKind::kSource:
      return Error::Text("connection lost: " + read_error.text());
    default:
      return Error::Text("bad response from the server: " + read_error.text());
  }
}

}  // namespace

Result<std::unique_ptr<CallClient>> CallClient::Connect(const ServerAddress& address,
                                                        ClientOptions options) {
  Result<int> fd = ConnectTcp(address, options.connect_timeout);
  if (!fd) return {fd.failure(), fd.error()};
  return std::make_unique<CallClient>(fd.value(), options);
}

CallClient::CallClient(int fd, ClientOptions options)
    : fd_(fd),
      registry_(options.registry != nullptr ? *options.registry : codec::TypeRegistry::Process()),
      encoder_(outgoing_, registry_),
      incoming_(fd),
      decoder_(incoming_, registry_) {
  // Started in the constructor's body, when all members exist, because the reader uses the table
  // and the decoder at once.
  reader_ = std::thread([this] { ReadResponses(); });
}

CallClient::~CallClient() { Close(); }

void CallClient::Close() {
  std::lock_guard<std::mutex> hold(close_mu_);
  if (closed_) return;
  closed_ = true;
  // The table is ended before the shutdown, so that calls in flight get this text and not the one
  // the woken reader would give.
  table_->End(Error::Text("connection closed"));
  ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
  // The lock is still held here, so the reader must not call Close: it would wait for itself. It
  // uses EndConnection instead.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void CallClient::EndConnection(Error error) {
  // This only shuts the socket down; the descriptor stays open until Close has joined the reader.
  table_->End(std::move(error));
  // Later sends fail at once, and the server sees the client go.
  ::shutdown(fd_, SHUT_RDWR);
}

std::uint64_t CallClient::Send(std::string_view service_method, const codec::TypeInfo& args_type,
                               const void* args, const std::shared_ptr<detail::CallState>& state,
                               Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> hold(turn_mu_);
    // Waiting on a flag, not on a mutex held during the whole send, lets a caller give up at its
    // deadline.
    if (!turn_cv_.wait_until(hold, deadline, [&] { return !sending_; })) {
      state->Finish(Failure::kTimeout, Error::Text(std::string(detail::kNoReplyInTime)));
      // This 0 is not a Seq of the call. The state is already finished, so PendingCall::Wait does
      // not use it to take another call from the table.
      return 0;
    }
    sending_ = true;
  }
  // Passes the turn on at every return below.
  struct EndOfTurn {
    CallClient* client;
    ~EndOfTurn() {
      {
        std::lock_guard<std::mutex> hold(client->turn_mu_);
        client->sending_ = false;
      }
      // One wake-up is enough, as each waiter passes the turn on later; a waiter woken just at its
      // deadline still checks sending_ again and can take the turn.
      client->turn_cv_.notify_one();
    }
  } end_of_turn{this};
  // The Seq is taken under the send lock, so requests leave in Seq order.
  Result<std::uint64_t> seq = table_->Add(state);
  // The call is in the table before any of its bytes leave, so even an immediate response finds
  // it.
  if (!seq) {
    state->Finish(seq.failure(), seq.error());
    return 0;
  }
  protocol::Request header{std::string(service_method), seq.value()};
  Error encoded = encoder_.WriteValue(header);
  if (!encoded) encoded = encoder_.WriteValue(args_type, args);
  if (encoded) {
    // The encoder counts the descriptions it produced as sent; a request that
    // does not go out whole would leave the two ends disagreeing, so the
    // connection ends here.
    outgoing_.data.clear();
    table_->Take(seq.value());
    state->Finish(Failure::kConnection,
                  Error::Text("cannot encode the request: " + encoded.text()));
    // The other calls in flight fail with this text, while this one keeps the more exact one given
    // above.
    EndConnection(Error::Text("connection closed after a request could not be encoded"));
    return seq.value();
  }
  std::string why;
  const Failure sent = SendAll(outgoing_.data, deadline, why);
  outgoing_.data.clear();
  if (sent != Failure::kNone) {
    // Part of a request may be on the wire: the stream cannot go on.
    table_->Take(seq.value());
    state->Finish(sent, Error::Text(why));
    EndConnection(Error::Text(sent == Failure::kTimeout
                                  ? "connection closed after a request could not be sent in time"
                                  : why));
  }
  return seq.value();
}

Failure CallClient::SendAll(std::string_view bytes, Clock::time_point deadline, std::string& why) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT leaves all waiting to the poll below, which respects the deadline; MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        why = "the server does not take the request in time";
        return Failure::kTimeout;
      }
      // The 1 added below makes up for rounding down: 2.7 ms left counts as 2 and polls for 3,
      // instead of spinning near the end. A wait longer than the cap goes round the loop again,
      // and the next send shows whether there is room.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      continue;
    }
    // When Close or the reader has already ended the connection, its recorded reason says more
    // than the socket error that followed from it.
    const Error ended = table_->ended();
    why = ended ? ended.text()
                : "connection lost: " + std::system_category().message(n < 0 ? errno : EPIPE);
    return Failure::kConnection;
  }
  return Failure::kNone;
}

void CallClient::ReadResponses() {
  for (;;) {
    incoming_.Compact();
    protocol::Response header;
    if (Error e = decoder_.ReadValue(header)) {
      EndConnection(ConnectionEnd(e));
      return;
    }
    // From here the call is out of the table and End cannot reach it, so each path below has to
    // finish it, or its caller would wait until the deadline.
    std::shared_ptr<detail::CallState> call = table_->Take(header.Seq);
    incoming_.Compact();
    // Even an unwanted body must be read past, because the next header follows it on the same
    // stream.
    if (!header.Error.empty() || !call) {
      // The body of an error response is an EmptyBody record; a response
      // nobody waits for any more (its call timed out) is dropped.
      decoder_.SkipValue();
      if (call) call->Finish(Failure::kServer, Error::Text(header.Error));
    } else if (Error e = call->ReadReply(decoder_)) {
      // A body cut off by the end of the connection is a connection
      // failure; anything else is a reply this client cannot read.
      if (incoming_.closed()) {
        call->Finish(Failure::kConnection, ConnectionEnd(e));
      } else {
        // Only this call fails; the loop goes on to the next header.
        call->Finish(Failure::kReply, e);
      }
    } else {
      // Finishing comes after the reply is filled, since the waiter moves the reply out as soon as
      // it sees the outcome.
      call->Finish(Failure::kNone, {});
    }
  }
}

}  // namespace velmorin::client
