#include "callserver/server_connection.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "callserver/console.h"
#include "callserver/run_on_pool.h"

namespace velmorin::callserver {

namespace {

// The strand of a connection, over the io_context that runs its socket.
ServerConnection::Strand ConnectionStrand(const asio::any_io_executor& socket_executor) {
  const auto* context = socket_executor.target<asio::io_context::executor_type>();
  if (context == nullptr) throw std::invalid_argument("a connection's socket must run on an io_context");
  return asio::make_strand(*context);
}

}  // namespace

ServerConnection::ServerConnection(asio::ip::tcp::socket socket, const ServiceTable& table,
                                   asio::thread_pool& call_pool)
    : socket_(std::move(socket)),
      strand_(ConnectionStrand(socket_.get_executor())),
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

asio::awaitable<void> ServerConnection::Run() {
  auto self = shared_from_this();
  // Synchronous socket writes (WriteAtOnce) report that they would block
  // instead of waiting; asynchronous operations are not affected.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  // The writer runs beside the reader and ends after it: the reader ends
  // only once every response owed has been written, and then wakes it.
  asio::co_spawn(strand_, Writer(self), asio::detached);
  co_await Reader();
}

template <class DecoderCall>
Error ServerConnection::DecodeBuffered(const DecoderCall& decoder_call) {
  receive_.Compact();
  return decoder_call();
}

asio::awaitable<void> ServerConnection::Reader() {
  for (;;) {
    while (OwesTooMuch()) {
      WakeWriter();
      co_await reader_wake_.Wait();
    }

    const std::uint64_t request_start = receive_.Tell();
    Owed owed;
    const auto read_header = [&] { return decoder_.ReadValue(owed.request); };
    Error header_error = DecodeBuffered(read_header);
    if (decoder_.NeedsInput()) {
      WakeWriter();
      header_error = co_await DecodeAfterReading(read_header);
    }
    if (header_error) break;

    MethodLookup found = table_.FindMethod(owed.request.ServiceMethod);
    if (found.error) {
      // The argument record that follows the header is read and dropped.
      const auto skip = [&] { return decoder_.SkipValue(); };
      (void)DecodeBuffered(skip);
      if (decoder_.NeedsInput()) {
        WakeWriter();
        co_await DecodeAfterReading(skip);
      }
      Owe(owed, request_start);
      owed.error = std::move(found.error);
      ready_.push_back(std::move(owed));
      continue;
    }

    owed.records = found.method->new_call();
    const codec::TypeInfo& args_type = *found.method->args_type;
    const auto read_args = [&] { return decoder_.ReadValue(args_type, owed.records->args()); };
    Error args_error = DecodeBuffered(read_args);
    if (decoder_.NeedsInput()) {
      WakeWriter();
      args_error = co_await DecodeAfterReading(read_args);
    }
    Owe(owed, request_start);
    if (args_error) {
      owed.error = std::move(args_error);
      ready_.push_back(std::move(owed));
      continue;
    }

    owed.reply_type = found.method->reply_type;
    // Not while an earlier call of this connection is still running on the
    // pool: operations start in the order of their requests, as when every
    // call goes to the pool.
    if (pool_calls_ == 0 && ServiceTable::TryCall(found, *owed.records, owed.error)) {
      ready_.push_back(std::move(owed));
    } else {
      CallOnPool(std::move(owed), std::move(found));
    }
  }

  // Ending: every response owed is written, or has failed, before the close.
  reading_ended_ = true;
  WakeWriter();
  while (owed_ > 0) co_await reader_wake_.Wait();
  CloseOnce();
  writer_wake_.Ring();
}

void ServerConnection::WakeWriter() {
  if (!ready_.empty()) writer_wake_.Ring();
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
        receive_.Append(codec::Bytes(landing_.data(), n));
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

void ServerConnection::Owe(Owed& owed, std::uint64_t request_start) {
  owed.request_bytes = static_cast<std::size_t>(receive_.Tell() - request_start);
  ++owed_;
  owed_bytes_ += owed.request_bytes;
}

bool ServerConnection::OwesTooMuch() const {
  return owed_ >= kMaxOwedResponses || owed_bytes_ + unsent_bytes_ >= kMaxOwedBytes;
}

void ServerConnection::CallOnPool(Owed owed, MethodLookup found) {
  ++pool_calls_;
  asio::post(call_pool_, [self = shared_from_this(), owed = std::move(owed),
                          found = std::move(found)]() mutable {
    try {
      owed.error = ServiceTable::Call(found, *owed.records);
    } catch (const std::exception& e) {
      owed.error = Error::Text(e.what());
    }
    const auto& strand = self->strand_;
    asio::post(strand, [self = std::move(self), owed = std::move(owed)]() mutable {
      --self->pool_calls_;
      self->Finished(std::move(owed));
    });
  });
}

void ServerConnection::Finished(Owed owed) {
  ready_.push_back(std::move(owed));
  writer_wake_.Ring();
}

asio::awaitable<void> ServerConnection::Writer([[maybe_unused]] std::shared_ptr<ServerConnection> self) {
  for (;;) {
    if (ready_.empty()) {
      if (reading_ended_ && owed_ == 0) co_return;
      // Nothing to send: an idle connection keeps no write storage.
      write_buffer_.ReleaseIfEmpty();
      co_await writer_wake_.Wait();
      continue;
    }
    // Responses that finish meanwhile queue behind this batch.
    const std::size_t batch = ready_.size();
    if (EncodingFailure failure = Encode(batch); failure.error) {
      co_await EncodingFailed(failure.what, failure.error);
    }
    if (!WriteAtOnce()) co_await Flush();
    Answered(batch);
  }
}

ServerConnection::EncodingFailure ServerConnection::Encode(std::size_t batch) {
  for (std::size_t i = 0; i < batch; ++i) {
    // After a failed write or a close nothing more goes out; the responses
    // are dropped silently.
    if (closed_ || write_buffer_.failure()) break;
    Owed& owed = ready_[i];
    // The request is done with: its name moves into the response. A
    // success's text is empty, which is what the header's Error says then.
    const protocol::Response header{std::move(owed.request.ServiceMethod), owed.request.Seq,
                                    owed.error.text()};
    if (Error e = encoder_.WriteValue(header)) return {kHeaderEncodingFailed, std::move(e)};
    if (Error e = EncodeBody(owed)) return {kBodyEncodingFailed, std::move(e)};
  }
  return {};
}

void ServerConnection::Answered(std::size_t batch) {
  std::size_t answered_bytes = 0;
  for (std::size_t i = 0; i < batch; ++i) answered_bytes += ready_[i].request_bytes;
  owed_ -= batch;
  owed_bytes_ -= answered_bytes;
  // The replies, and the history they hold, go.
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(batch));
  reader_wake_.Ring();
}

Error ServerConnection::EncodeBody(const Owed& owed) {
  static const protocol::EmptyBody kEmptyBody;
  if (owed.error || owed.reply_type == nullptr) return encoder_.WriteValue(kEmptyBody);
  // The reply record lives until the response has been written, so the
  // history's bytes can be written from where they are.
  return encoder_.WriteValue(*owed.reply_type, owed.records->reply(),
                             codec::ValueLifetime::kUntilSent);
}

void ServerConnection::GatherPending() {
  gather_.clear();
  write_buffer_.ForEachRun([this](codec::Bytes run) { gather_.emplace_back(run.data(), run.size()); });
}

bool ServerConnection::WriteAtOnce() {
  while (!write_buffer_.failure() && !write_buffer_.empty()) {
    GatherPending();
    asio::error_code ec;
    const std::size_t n = socket_.write_some(gather_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
      write_buffer_.Failed(Error::Text(ec.message()));
      break;
    }
    write_buffer_.Consumed(n);
  }
  return true;
}

asio::awaitable<void> ServerConnection::Flush() {
  if (write_buffer_.failure() || write_buffer_.empty()) co_return;
  GatherPending();
  // While the peer does not take them, the copied bytes count against what
  // the reader may take in.
  unsent_bytes_ = write_buffer_.copied_size();
  asio::error_code ec;
  co_await asio::async_write(socket_, gather_, asio::redirect_error(asio::use_awaitable, ec));
  unsent_bytes_ = 0;
  if (ec) {
    write_buffer_.Failed(Error::Text(ec.message()));
  } else {
    write_buffer_.Written();
  }
}

asio::awaitable<void> ServerConnection::EncodingFailed(std::string_view what,
                                                       const Error& error) {
  // What was buffered goes out: the responses before this one, and this
  // one's descriptions and, when the body failed, its header.
  if (!WriteAtOnce()) co_await Flush();
  if (write_buffer_.failure()) co_return;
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
