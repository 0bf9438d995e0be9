#include "callserver/server_connection.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "callserver/console.h"
#include "callserver/run_on_pool.h"

namespace velmorin::callserver {

namespace {

// Lowers the count of calls in flight when a call's task ends, on every way
// out: after its response has been written or has failed.
struct AnsweredOnExit {
  CallsInFlight& calls;
  ~AnsweredOnExit() { calls.Done(); }
};

// Releases the send lock when the task holding it leaves the scope.
struct UnlockOnExit {
  SendLock& lock;
  ~UnlockOnExit() { lock.Unlock(); }
};

}  // namespace

ServerConnection::ServerConnection(asio::ip::tcp::socket socket, const ServiceTable& table,
                                   asio::thread_pool& call_pool)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      table_(table),
      call_pool_(call_pool),
      decoder_(receive_),
      encoder_(write_buffer_) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::Start(asio::ip::tcp::socket socket, const ServiceTable& table,
                             asio::thread_pool& call_pool, std::function<void()> on_end) {
  auto connection = std::make_shared<ServerConnection>(std::move(socket), table, call_pool);
  auto strand = connection->strand();
  asio::co_spawn(
      strand,
      [connection = std::move(connection)]() mutable -> asio::awaitable<void> {
        auto self = std::move(connection);
        co_await self->Run();
      },
      [on_end = std::move(on_end)](std::exception_ptr) {
        if (on_end) on_end();
      });
}

template <class DecoderCall>
Error ServerConnection::DecodeBuffered(const DecoderCall& decoder_call) {
  receive_.Compact();
  return decoder_call();
}

asio::awaitable<void> ServerConnection::Run() {
  auto self = shared_from_this();
  // Synchronous socket writes (WriteAtOnce) report that they would block
  // instead of waiting; asynchronous operations are not affected.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  for (;;) {
    Request request;
    const auto read_header = [&] { return decoder_.ReadValue(request); };
    Error header_error = DecodeBuffered(read_header);
    if (decoder_.NeedsInput()) header_error = co_await DecodeAfterReading(read_header);
    if (header_error) break;

    MethodLookup found = table_.FindMethod(request.ServiceMethod);
    if (found.error) {
      // The argument record that follows the header is read and dropped.
      const auto skip = [&] { return decoder_.SkipValue(); };
      (void)DecodeBuffered(skip);
      if (decoder_.NeedsInput()) co_await DecodeAfterReading(skip);
      co_await SendResponse(request, found.error, nullptr, nullptr);
      continue;
    }

    std::unique_ptr<CallRecords> records = found.method->new_call();
    const codec::TypeInfo& args_type = *found.method->args_type;
    const auto read_args = [&] { return decoder_.ReadValue(args_type, records->args()); };
    Error args_error = DecodeBuffered(read_args);
    if (decoder_.NeedsInput()) args_error = co_await DecodeAfterReading(read_args);
    if (args_error) {
      co_await SendResponse(request, args_error, nullptr, nullptr);
      continue;
    }

    in_flight_.Add();
    Error result;
    // Not while an earlier call of this connection is still running on the
    // pool: operations start in the order of their requests, as when every
    // call goes to the pool (a GetHistory sent right after a SendMessage does
    // not overtake it).
    if (pool_calls_ == 0 && ServiceTable::TryCall(found, *records, result)) {
      // The operation has run here, without waiting; so is its response
      // written when nothing stands in the way.
      Error encode_error;
      const Answer answer = AnswerAtOnce(request, result, found.method->reply_type,
                                         records->reply(), encode_error);
      if (answer == Answer::kSent) {
        in_flight_.Done();
      } else {
        asio::co_spawn(strand_,
                       FinishAnswer(self, std::move(request), std::move(result), found.method,
                                    std::move(records), answer, std::move(encode_error)),
                       asio::detached);
      }
      continue;
    }
    ++pool_calls_;
    asio::co_spawn(strand_, Call(self, std::move(request), std::move(found), std::move(records)),
                   asio::detached);
  }
  co_await in_flight_.WaitUntilZero();
  CloseOnce();
}

asio::awaitable<Error> ServerConnection::DecodeAfterReading(std::function<Error()> decoder_call) {
  for (;;) {
    // Read until the bytes the decoder asked for have all arrived, or the
    // stream has ended or failed; then the same call is made again.
    //
    // After a read that filled its room, more is likely waiting: read again
    // at once. Otherwise wait for the socket: with a partial message
    // buffered, into the read buffer; with nothing buffered (the connection
    // waits for its next request, maybe for long), into a small landing area
    // of the connection, the read buffer's storage given back meanwhile.
    do {
      asio::error_code ec;
      std::size_t n = 0;
      if (last_read_full_) {
        const std::span<std::uint8_t> room = receive_.PrepareRead();
        n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          last_read_full_ = false;
          continue;
        }
        receive_.CommitRead(n);
        last_read_full_ = n == room.size();
      } else if (receive_.buffered() == 0) {
        receive_.ReleaseIfEmpty();
        n = co_await socket_.async_read_some(asio::buffer(landing_),
                                             asio::redirect_error(asio::use_awaitable, ec));
        const std::span<std::uint8_t> room = receive_.PrepareRead();
        std::memcpy(room.data(), landing_.data(), n);
        receive_.CommitRead(n);
        last_read_full_ = n == landing_.size();
      } else {
        const std::span<std::uint8_t> room = receive_.PrepareRead();
        n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
        receive_.CommitRead(n);
        last_read_full_ = n == room.size();
      }
      if (ec == asio::error::eof) {
        receive_.MarkEnd();
        break;
      }
      if (ec) {
        receive_.MarkFailed(ec.message());
        break;
      }
    } while (receive_.Missing() > 0);
    receive_.Compact();
    Error result = decoder_call();
    if (!decoder_.NeedsInput()) co_return result;
  }
}

asio::awaitable<void> ServerConnection::Call(std::shared_ptr<ServerConnection> self,
                                             Request request, MethodLookup found,
                                             std::unique_ptr<CallRecords> records) {
  AnsweredOnExit answered{self->in_flight_};
  Error result =
      co_await RunOnPool(call_pool_, [&] { return ServiceTable::Call(found, *records); });
  --pool_calls_;
  co_await SendResponse(request, result, found.method->reply_type, records->reply());
}

ServerConnection::Answer ServerConnection::AnswerAtOnce(Request& request, const Error& result,
                                                        const codec::TypeInfo* reply_type,
                                                        const void* reply, Error& encode_error) {
  if (!send_lock_.TryLock()) return Answer::kNotStarted;
  if ((encode_error = EncodeHeader(request, result))) return Answer::kHeaderFailed;
  if ((encode_error = EncodeBody(result ? nullptr : reply_type, reply))) {
    return Answer::kBodyFailed;
  }
  if (!WriteAtOnce()) return Answer::kFlushPending;
  send_lock_.Unlock();
  return Answer::kSent;
}

asio::awaitable<void> ServerConnection::FinishAnswer(std::shared_ptr<ServerConnection> self,
                                                     Request request, Error result,
                                                     const MethodEntry* method,
                                                     std::unique_ptr<CallRecords> records,
                                                     Answer answer, Error encode_error) {
  AnsweredOnExit answered{self->in_flight_};
  if (answer == Answer::kNotStarted) {
    co_await SendResponse(request, result, method->reply_type, records->reply());
    co_return;
  }
  UnlockOnExit release{send_lock_};  // AnswerAtOnce left the send lock held
  switch (answer) {
    case Answer::kFlushPending:
      co_await Flush();
      break;
    case Answer::kHeaderFailed:
      co_await EncodingFailed(kHeaderEncodingFailed, encode_error);
      break;
    case Answer::kBodyFailed:
      co_await EncodingFailed(kBodyEncodingFailed, encode_error);
      break;
    default:
      break;
  }
}

Error ServerConnection::EncodeHeader(Request& request, const Error& result) {
  // The request is done with: its name moves into the response. A success's
  // text is empty, which is what the header's Error says then.
  Response response{std::move(request.ServiceMethod), request.Seq, result.text()};
  return encoder_.WriteValue(response);
}

Error ServerConnection::EncodeBody(const codec::TypeInfo* body_type, const void* body) {
  static const EmptyBody kEmptyBody;
  if (body_type == nullptr) {
    return encoder_.WriteValue(kEmptyBody);
  }
  // The reply record lives until the response has been flushed, so the
  // history's bytes can be written from where they are.
  return encoder_.WriteValue(*body_type, body, codec::ValueLifetime::kUntilSent);
}

asio::awaitable<void> ServerConnection::SendResponse(Request& request, const Error& result,
                                                     const codec::TypeInfo* reply_type,
                                                     const void* reply) {
  co_await send_lock_.Lock();
  UnlockOnExit release{send_lock_};

  if (Error e = EncodeHeader(request, result)) {
    co_await EncodingFailed(kHeaderEncodingFailed, e);
    co_return;
  }
  // A long header goes out before the body is encoded; a failure stays in
  // the write buffer and fails the body's writes.
  if (write_buffer_.full()) co_await Flush();
  if (Error e = EncodeBody(result ? nullptr : reply_type, reply)) {
    co_await EncodingFailed(kBodyEncodingFailed, e);
    co_return;
  }
  co_await Flush();  // a failure is kept by the write buffer; nothing is printed
}

void ServerConnection::GatherPending() {
  gather_.clear();
  write_buffer_.ForEachRun([this](codec::Bytes run) { gather_.emplace_back(run.data(), run.size()); });
}

bool ServerConnection::WriteAtOnce() {
  if (write_buffer_.failure() || write_buffer_.empty()) return true;
  GatherPending();
  asio::error_code ec;
  const std::size_t n = socket_.write_some(gather_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) {
    write_buffer_.Failed(Error::Text(ec.message()));
    return true;
  }
  write_buffer_.Consumed(n);
  return write_buffer_.empty();
}

asio::awaitable<Error> ServerConnection::Flush() {
  if (write_buffer_.failure()) co_return write_buffer_.failure();
  if (write_buffer_.empty()) co_return Error{};
  GatherPending();
  asio::error_code ec;
  co_await asio::async_write(socket_, gather_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    write_buffer_.Failed(Error::Text(ec.message()));
    co_return write_buffer_.failure();
  }
  write_buffer_.Written();
  co_return Error{};
}

asio::awaitable<void> ServerConnection::EncodingFailed(std::string_view what,
                                                       const Error& error) {
  if (Error flushed = co_await Flush()) co_return;
  std::string text;
  text.reserve(what.size() + 1 + error.text().size());
  text.append(what).append(" ").append(error.text());
  // Console writes may block; they never run on an I/O thread.
  co_await RunOnPool(call_pool_, [&text] {
    WriteTimestampedStderrLine(text);
    return Error{};
  });
  CloseOnce();
}

void ServerConnection::CloseOnce() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace velmorin::callserver
