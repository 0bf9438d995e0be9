/*
 * One thread carries both sends and history polls over a single blocking connection. Other threads
 * hand it work through a queue and two flags guarded by mu_. Each round of Run takes the whole
 * queue, connects if needed, checks the history after a new connection, sends the batch and then
 * polls if a poll is due. Replies reach the mirror through Apply or ApplyTail. A lost connection
 * resets client_, so the later steps of a round test it before use.
 */
#include "web/chat_upstream.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/chat_calls.h"

namespace velmorin::web {

using Clock = std::chrono::steady_clock;

// With kPostsOnly, polling_ starts false, so Run sleeps without a deadline and first connects when
// a send arrives.
ChatUpstream::ChatUpstream(client::ServerAddress server, HistoryMirror& mirror,
                           UpstreamTiming timing, GatewayMetrics* metrics, UpstreamRole role)
    : server_(std::move(server)),
      mirror_(mirror),
      timing_(timing),
      metrics_(metrics),
      follows_history_(role == UpstreamRole::kHistoryAndPosts),
      polling_(follows_history_) {}

ChatUpstream::~ChatUpstream() { Stop(); }

void ChatUpstream::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Run copies polling_ once per round, so a poll belonging to the round in progress may still be
// made.
void ChatUpstream::StopPolling() {
  {
    std::lock_guard lock(mu_);
    polling_ = false;
  }
  wake_.notify_all();
}

// The joinable test allows a second Stop, or a Stop without Start. It must not be called from a
// `done` callback on the upstream thread, which cannot join itself.
void ChatUpstream::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChatUpstream::Send(shared::SendMessageArgs args, SendDone done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      pending_.push_back({std::move(args), std::move(done)});
      // A moved-from std::function has an unspecified state, so it is cleared explicitly: a `done`
      // still set below means the message was not queued.
      done = nullptr;
    }
  }
  if (done) {
    // Called outside the lock, so a callback that calls Send again does not deadlock on mu_.
    done(Error::Text("the gateway is stopping"));
    return;
  }
  wake_.notify_all();
}

void ChatUpstream::Run() {
  std::chrono::milliseconds backoff = timing_.first_backoff;
  Clock::time_point next_poll = Clock::now();
  std::string unreachable;  // why the last connection attempt failed
  for (;;) {
    std::deque<PendingSend> batch;
    bool polling = true;
    {
      std::unique_lock lock(mu_);
      const auto woken = [&] { return stopping_ || !pending_.empty(); };
      if (polling_) {
        wake_.wait_until(lock, next_poll, woken);
      } else {
        wake_.wait(lock, woken);
      }
      // Swapping empties the queue at once, so mu_ is not held during the blocking calls below and
      // Send stays quick.
      batch.swap(pending_);
      polling = polling_;
      if (stopping_) {
        // The callbacks run without mu_, because they may call Send.
        lock.unlock();
        FailAll(batch, "the gateway is stopping");
        break;
      }
    }
    // A connection the server has closed meanwhile (a restart) is made again
    // before it is sent on, rather than failing the send.
    if (client_ != nullptr && client_->connection_error()) {
      Disconnect(client_->connection_error().text());
    }
    if (client_ == nullptr) {
      // A send tries at once; polls wait for the backoff.
      if (batch.empty() && (!polling || Clock::now() < next_poll)) continue;
      auto connected = client::CallClient::Connect(server_, {timing_.connect_timeout, nullptr});
      if (!connected) {
        unreachable = connected.error().text();
        SetOnline(false, unreachable);
        FailAll(batch, "chat server unreachable: " + unreachable);
        next_poll = Clock::now() + backoff;
        // With the default timing the pauses after failed attempts are 100, 200, 400, 800, 1600
        // and then 3000 ms, where the cap replaces 3200.
        backoff = std::min(backoff * 2, timing_.max_backoff);
        continue;
      }
      client_ = std::move(connected.value());
      if (metrics_ != nullptr) metrics_->UpstreamConnected();
      check_held_ = true;
      backoff = timing_.first_backoff;
      next_poll = Clock::now();
    }
    // A new connection's first history is read in whole and checked before
    // anything is read from the mirror's end on.
    if (check_held_ && follows_history_) {
      Poll();
      next_poll = Clock::now() + timing_.poll_interval;
    }
    // The history check above may have lost the connection; the batch then fails with that reason
    // instead of being sent on a null client.
    if (client_ == nullptr) {
      FailAll(batch, "chat server failed: " + last_failure_);
    } else if (!batch.empty()) {
      SendBatch(std::move(batch));
    }
    // SendBatch may have dropped the client, hence the second test for null.
    if (polling && client_ != nullptr && Clock::now() >= next_poll) {
      Poll();
      next_poll = Clock::now() + timing_.poll_interval;
    }
    if (client_ == nullptr) {
      next_poll = Clock::now() + backoff;
      backoff = std::min(backoff * 2, timing_.max_backoff);
    }
  }
  client_.reset();
}

void ChatUpstream::SendBatch(std::deque<PendingSend> batch) {
  // Every send of the batch is in flight at once, each reply read from the
  // mirror's end on; the longest history among the replies is the newest,
  // and it holds every message of the batch.
  // Posting only, the replies are walked past whole: only their length is
  // wanted, and the mirror is another thread's.
  const std::size_t held =
      follows_history_ ? mirror_.size() : std::numeric_limits<std::size_t>::max();
  const std::vector<shared::Message> last =
      follows_history_ ? mirror_.Last() : std::vector<shared::Message>{};
  std::vector<client::PendingCall<client::HistoryTail>> calls;
  calls.reserve(batch.size());
  const Clock::time_point started = Clock::now();
  for (const PendingSend& send : batch) {
    calls.push_back(
        client::StartSendMessageTail(*client_, send.args, held, last, timing_.call_timeout));
  }
  // Placeholders, which the loop below overwrites one by one, since there is one call per send.
  std::vector<SendOutcome> outcomes(batch.size(), SendOutcome(Error::Text("not sent")));
  std::optional<client::HistoryTail> newest;
  std::string broken;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto reply = calls[i].Wait();
    if (reply.ok()) {
      if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - started);
      outcomes[i] = reply->length();
      // A reply that does not continue the mirror wins over those that do and is not displaced by
      // them, so ApplyTail is sure to read everything again. Otherwise the longest wins: with 10
      // messages held and replies of length 11 and 12, the second is kept.
      if (!newest || !reply->continues() ||
          (newest->continues() && reply->length() > newest->length())) {
        newest = std::move(reply.value());
      }
      continue;
    }
    outcomes[i] = Error::Text("chat server failed: " + reply.error().text());
    // Only these two failures condemn the connection; any other fails just its own send.
    if (reply.failure() == client::Failure::kConnection ||
        reply.failure() == client::Failure::kTimeout) {
      broken = reply.error().text();
    }
  }
  // Must precede Disconnect: a tail that does not continue the mirror makes ApplyTail poll over
  // client_, which Disconnect resets.
  if (newest && follows_history_) ApplyTail(std::move(*newest));
  if (!broken.empty()) Disconnect(broken);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(outcomes[i]));
}

// Needs a connected client_. On failure it drops the connection and leaves the retry to Run.
void ChatUpstream::Poll() {
  const Clock::time_point started = Clock::now();
  if (!check_held_) {
    auto tail =
        client::StartGetHistoryTail(*client_, mirror_.size(), mirror_.Last(), timing_.call_timeout)
            .Wait();
    if (!tail.ok()) {
      Disconnect(tail.error().text());
      return;
    }
    if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - started);
    ApplyTail(std::move(tail.value()));
    return;
  }
  auto reply = client::GetHistory(*client_, timing_.call_timeout);
  if (!reply.ok()) {
    Disconnect(reply.error().text());
    return;
  }
  if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - started);
  Apply(reply->History);
}

void ChatUpstream::Apply(const shared::MessageList& history) {
  mirror_.Apply(history, check_held_);
  check_held_ = false;
  SetOnline(true, {});
}

void ChatUpstream::ApplyTail(client::HistoryTail tail) {
  if (tail.continues()) {
    mirror_.Append(tail.messages());
    SetOnline(true, {});
    return;
  }
  // Not what the mirror holds: read it all again and compare it in whole.
  check_held_ = true;
  // This cannot recurse further: with check_held_ set, Poll takes the whole-history path, which
  // ends in Apply rather than here.
  Poll();
}

void ChatUpstream::Disconnect(const std::string& why) {
  client_.reset();
  last_failure_ = why;
  SetOnline(false, why);
}

void ChatUpstream::SetOnline(bool online, const std::string& why) {
  if (!online && metrics_ != nullptr) metrics_->UpstreamLost();
  // The mirror hears only of changes. status_known_ lets the first report through even when it is
  // "offline", which online_ already holds at the start.
  if (status_known_ && online == online_) return;
  status_known_ = true;
  online_ = online;
  if (follows_history_) mirror_.SetStatus(online, why);
}

void ChatUpstream::FailAll(std::deque<PendingSend>& sends, const std::string& why) {
  for (PendingSend& send : sends) send.done(Error::Text(why));
  sends.clear();
}

}  // namespace velmorin::web
