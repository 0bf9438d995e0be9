#include "callserver/server_connection.h"

#include <string>
#include <system_error>
#include <utility>

#include "callserver/event_loop.h"

namespace velmorin::callserver {

ServerConnection::ServerConnection(int fd, const ServiceTable& table, EventLoop& loop)
    : table_(table),
      loop_(&loop),
      decoder_(receive_),
      write_buffer_(&loop.write_spares()),
      encoder_(write_buffer_, codec::TypeRegistry::Process(), &loop.payload_scratch()) {
  channel_.fd = fd;
  channel_.owner = this;
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::Start() { loop_->backend().Add(channel_); }

bool ServerConnection::Quiet() const {
  return !closed_ && !reading_ended_ && !paused_ && pool_calls_ == 0 && owed_ == 0 &&
         ready_.empty() && !sending_ && !reporting_ && !wants_flush_ && !channel_.closing &&
         !channel_.receive_done;
}

bool ServerConnection::Movable() const {
  return !closed_ && !reading_ended_ && !channel_.closing && !channel_.receive_done;
}

void ServerConnection::StayAfterAll() {
  moving_ = false;
  if (!paused_ && !reading_ended_ && !closed_) loop_->backend().SetReceiving(channel_, true);
}

void ServerConnection::ArriveAt(EventLoop& loop) {
  moving_ = false;
  loop_ = &loop;
  write_buffer_.UseSpares(&loop.write_spares());
  encoder_.UseScratch(&loop.payload_scratch());
  channel_.want_receive = true;
  loop_->backend().Add(channel_);
}

bool ServerConnection::Finished() const {
  return closed_ && released_ && reading_ended_ && owed_ == 0 && !sending_ && !reporting_ &&
         pool_calls_ == 0;
}

// Reading.

void ServerConnection::Received(codec::Bytes bytes) {
  if (reading_ended_ || closed_) return;
  receive_.Receive(bytes);
  // While a long value is known to be incomplete, it is not decoded again
  // for every piece that arrives.
  if (receive_.Missing() == 0) Parse();
  // What has not been decoded yet is kept; the rest stays where it arrived.
  receive_.Keep();
}

void ServerConnection::ReceiveEnded(int error) {
  if (reading_ended_) return;
  if (error == 0) {
    receive_.MarkEnd();
  } else {
    receive_.MarkFailed(std::system_category().message(error));
  }
  Parse();
  receive_.Keep();
}

void ServerConnection::Parse() {
  while (!reading_ended_) {
    if (OwesTooMuch()) {
      if (!paused_) {
        paused_ = true;
        loop_->backend().SetReceiving(channel_, false);
      }
      break;
    }
    receive_.Compact();
    if (!Step()) break;
  }
  if (!ready_.empty()) loop_->AskFlush(*this);
  MaybeEnd();
}

bool ServerConnection::Step() {
  switch (stage_) {
    case Stage::kHeader: {
      request_start_ = receive_.Tell();
      current_ = OwedResponse{};
      current_.request.ServiceMethod = std::move(spare_name_);
      current_.request.ServiceMethod.clear();
      const Error error = decoder_.ReadValue(current_.request);
      if (decoder_.NeedsInput()) return false;
      if (error) {
        EndReading();
        return false;
      }
      found_ = table_.FindMethod(current_.request.ServiceMethod);
      if (found_.error) {
        // The argument record that follows the header is read and dropped.
        stage_ = Stage::kSkipArgument;
      } else {
        current_.method = found_.method;
        if (spare_records_ != nullptr && spare_method_ == found_.method) {
          current_.records = std::move(spare_records_);
        } else {
          current_.records = found_.method->new_call();
        }
        stage_ = Stage::kArguments;
      }
      return true;
    }
    case Stage::kSkipArgument: {
      (void)decoder_.SkipValue();
      if (decoder_.NeedsInput()) return false;
      stage_ = Stage::kHeader;
      Owe();
      current_.error = std::move(found_.error);
      Ready(std::move(current_));
      return true;
    }
    case Stage::kArguments: {
      Error error = decoder_.ReadValue(*found_.method->args_type, current_.records->args());
      if (decoder_.NeedsInput()) return false;
      stage_ = Stage::kHeader;
      Owe();
      if (error) {
        current_.error = std::move(error);
        Ready(std::move(current_));
        return true;
      }
      current_.reply_type = found_.method->reply_type;
      // Not while an earlier call of this connection is still running on the
      // pool: operations start in the order of their requests.
      if (pool_calls_ == 0 && ServiceTable::TryCall(found_, *current_.records, current_.error)) {
        Ready(std::move(current_));
      } else {
        ++pool_calls_;
        loop_->RunOnPool(*this, std::move(current_), std::move(found_));
      }
      return true;
    }
  }
  return false;
}

void ServerConnection::EndReading() {
  reading_ended_ = true;
  receive_.Release();
  if (!closed_) loop_->backend().SetReceiving(channel_, false);
}

void ServerConnection::Owe() {
  current_.request_bytes = static_cast<std::size_t>(receive_.Tell() - request_start_);
  ++owed_;
  owed_bytes_ += current_.request_bytes;
  loop_->CountCall();
}

void ServerConnection::Ready(OwedResponse owed) { ready_.push_back(std::move(owed)); }

bool ServerConnection::OwesTooMuch() const {
  const std::size_t unsent = sending_ ? write_buffer_.copied_size() : 0;
  return owed_ >= kMaxOwedResponses || owed_bytes_ + unsent >= kMaxOwedBytes;
}

void ServerConnection::ResumeIfAllowed() {
  if (!paused_ || OwesTooMuch()) return;
  paused_ = false;
  // Requests already received come first; then the socket is read again.
  Parse();
  receive_.Keep();
  if (!paused_ && !reading_ended_ && !closed_) loop_->backend().SetReceiving(channel_, true);
}

void ServerConnection::CallFinished(OwedResponse owed) {
  --pool_calls_;
  ready_.push_back(std::move(owed));
  loop_->AskFlush(*this);
}

// Writing.

void ServerConnection::Flush() {
  while (!sending_ && !reporting_) {
    if (batch_ == 0) {
      if (ready_.empty()) break;
      // Responses that finish meanwhile queue behind this batch.
      batch_ = ready_.size();
      if (EncodingFailure failure = Encode(batch_); failure.error) {
        failing_ = true;
        failure_ = std::move(failure);
      }
    }
    if (write_buffer_.failure() || write_buffer_.empty()) {
      BatchDone();
      continue;
    }
    GatherPending();
    const std::optional<long> result = loop_->backend().Send(channel_, gather_);
    if (!result) {
      sending_ = true;
      break;
    }
    ApplySent(*result);
  }
  if (batch_ == 0 && ready_.empty() && !reporting_) {
    // Nothing to send: an idle connection keeps no write storage.
    write_buffer_.ReleaseIfEmpty();
  }
  MaybeEnd();
}

void ServerConnection::Sent(long result) {
  sending_ = false;
  ApplySent(result);
  Flush();
}

void ServerConnection::ApplySent(long result) {
  if (result < 0) {
    write_buffer_.Failed(Error::Text(std::system_category().message(static_cast<int>(-result))));
  } else {
    write_buffer_.Consumed(static_cast<std::size_t>(result));
  }
}

void ServerConnection::BatchDone() {
  if (failing_) {
    failing_ = false;
    // What was buffered has gone out: report, then close. When the send
    // failed, neither.
    if (!write_buffer_.failure()) {
      reporting_ = true;
      std::string text;
      text.reserve(failure_.what.size() + 1 + failure_.error.text().size());
      text.append(failure_.what).append(" ").append(failure_.error.text());
      loop_->ReportFailure(*this, std::move(text));
      return;
    }
  }
  const std::size_t batch = batch_;
  batch_ = 0;
  std::size_t answered_bytes = 0;
  for (std::size_t i = 0; i < batch; ++i) answered_bytes += ready_[i].request_bytes;
  owed_ -= batch;
  owed_bytes_ -= answered_bytes;
  // The replies, and the history they hold, go.
  for (std::size_t i = 0; i < batch; ++i) Recycle(ready_[i]);
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(batch));
  ResumeIfAllowed();
}

void ServerConnection::FailureReported() {
  reporting_ = false;
  CloseOnce();
  BatchDone();
  Flush();
}

ServerConnection::EncodingFailure ServerConnection::Encode(std::size_t batch) {
  for (std::size_t i = 0; i < batch; ++i) {
    // After a failed send or a close nothing more goes out; the responses
    // are dropped silently.
    if (closed_ || write_buffer_.failure()) break;
    OwedResponse& owed = ready_[i];
    // A success's text is empty, which is what the header's Error says then.
    // The name is lent to the header and taken back, for Recycle.
    header_.ServiceMethod.swap(owed.request.ServiceMethod);
    header_.Seq = owed.request.Seq;
    header_.Error.assign(owed.error.text());
    Error header_error = encoder_.WriteValue(header_);
    header_.ServiceMethod.swap(owed.request.ServiceMethod);
    if (header_error) return {kHeaderEncodingFailed, std::move(header_error)};
    if (Error e = EncodeBody(owed)) return {kBodyEncodingFailed, std::move(e)};
  }
  return {};
}

Error ServerConnection::EncodeBody(const OwedResponse& owed) {
  static const protocol::EmptyBody kEmptyBody;
  if (owed.error || owed.reply_type == nullptr) return encoder_.WriteValue(kEmptyBody);
  // The reply record lives until the response has been written, so the
  // history's bytes can be written from where they are.
  return encoder_.WriteValue(*owed.reply_type, owed.records->reply(),
                             codec::ValueLifetime::kUntilSent);
}

void ServerConnection::Recycle(OwedResponse& answered) {
  if (answered.request.ServiceMethod.capacity() > spare_name_.capacity()) {
    spare_name_ = std::move(answered.request.ServiceMethod);
  }
  if (answered.records != nullptr && answered.method != nullptr) {
    answered.records->Clear();  // the reply, and the history it holds, go now
    spare_records_ = std::move(answered.records);
    spare_method_ = answered.method;
  }
}

void ServerConnection::GatherPending() {
  gather_.clear();
  write_buffer_.ForEachRun([this](codec::Bytes run) {
    gather_.push_back(iovec{const_cast<std::uint8_t*>(run.data()), run.size()});
  });
  // A send takes at most IOV_MAX runs; the rest follow after it.
  constexpr std::size_t kMaxRuns = 1024;
  if (gather_.size() > kMaxRuns) gather_.resize(kMaxRuns);
}

// Ending.

void ServerConnection::CloseOnce() {
  if (closed_) return;
  closed_ = true;
  if (loop_->backend().Close(channel_)) released_ = true;
  // Reading stops too: what is buffered is still decoded, then the next read
  // fails as on a closed socket.
  if (!reading_ended_) {
    receive_.MarkFailed("use of closed network connection");
    Parse();
    receive_.Keep();
  }
}

void ServerConnection::MaybeEnd() {
  if (reading_ended_ && owed_ == 0 && !sending_ && !reporting_ && batch_ == 0 && !closed_) {
    CloseOnce();
  }
}

void ServerConnection::Released() { released_ = true; }

}  // namespace velmorin::callserver
