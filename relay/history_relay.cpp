/*
 * Polling is turned into appends by one loop: Run times the passes, and Pass connects what is
 * missing, then either chooses an epoch from the whole history or reads just the tail. The flag
 * decided_ picks between the two, and a lost Redis or a replaced history clears it, so the next
 * pass that connects chooses again. Both routes end in AppendNew, which expects messages starting
 * at index next_ and moves next_ and held_ forward together. Apart from the stop flag, guarded by
 * mu_, the changing state belongs to Run's thread and needs no lock.
 */
#include "relay/history_relay.h"

#include <algorithm>
#include <random>
#include <utility>

#include "client/chat_calls.h"
#include "relay/epoch_decision.h"
#include "relay/redis_history_stream.h"

namespace velmorin::relay {

using Clock = std::chrono::steady_clock;

namespace {

std::string Messages(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " message" : " messages");
}

}  // namespace

// backoff_ reads options_, not the parameter, which has been moved from by then; this relies on
// options_ being declared before backoff_.
HistoryRelay::HistoryRelay(RelayOptions options, Log log)
    : options_(std::move(options)), log_(std::move(log)), backoff_(options_.timing.first_backoff) {}

void HistoryRelay::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between WaitUntil's check
    // and its sleep. A pass in progress is not interrupted: Run sees the flag at its next wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool HistoryRelay::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  // The predicate is tested even when the time has already passed, so passes that follow each
  // other without a pause still notice a stop.
  wake_.wait_until(lock, until, [&] { return stopping_; });
  return !stopping_;
}

void HistoryRelay::Run() {
  Tell("velmorin-relay: following the chat server at " + options_.server.ToString() +
       " into the stream " + options_.key + " of Redis at " + options_.redis.ToString());
  // Relays started together (by one boot, say) poll at times of their own,
  // so that a message waits less for the next poll of either.
  std::random_device seed;
  std::uniform_int_distribution<std::int64_t> phase(0, options_.timing.poll_interval.count());
  Clock::time_point next_pass = Clock::now() + std::chrono::milliseconds(phase(seed));
  while (WaitUntil(next_pass)) {
    // The interval counts from the start of the pass: with 250 ms, a pass of 80 ms leaves a wait
    // of 170 ms, and one of 300 ms is followed at once.
    const Clock::time_point started = Clock::now();
    if (Pass()) {
      // The next failure is told, even when it is the one before.
      server_down_.clear();
      redis_down_.clear();
      backoff_ = options_.timing.first_backoff;
      // A history found replaced is decided on at once.
      next_pass = decided_ ? started + options_.timing.poll_interval : Clock::now();
    } else {
      // The pause counts from the end of the failed pass. With the default timing, failures in a
      // row wait 100, 200, 400, 800, 1600 and then 3000 ms.
      next_pass = Clock::now() + backoff_;
      backoff_ = std::min(backoff_ * 2, options_.timing.max_backoff);
    }
  }
  server_.reset();
  redis_.reset();
}

bool HistoryRelay::Pass() {
  if (!ConnectRedis() || !ConnectServer()) return false;
  return decided_ ? Follow() : Decide();
}

bool HistoryRelay::ConnectServer() {
  if (server_ != nullptr) return true;
  auto connected =
      client::CallClient::Connect(options_.server, {options_.timing.connect_timeout, nullptr});
  if (!connected) {
    DropServer(connected.error().text());
    return false;
  }
  server_ = std::move(connected.value());
  if (!server_told_)
    Tell("velmorin-relay: connected to the chat server at " + options_.server.ToString());
  server_told_ = true;
  return true;
}

bool HistoryRelay::ConnectRedis() {
  if (redis_ != nullptr && !redis_->broken()) return true;
  redis_.reset();
  if (Error e = RedisConnection::Connect(options_.redis, options_.timing.connect_timeout, redis_)) {
    DropRedis(e.text());
    return false;
  }
  if (!redis_told_) Tell("velmorin-relay: connected to Redis at " + options_.redis.ToString());
  redis_told_ = true;
  return true;
}

void HistoryRelay::DropServer(const std::string& why) {
  server_.reset();
  // A repeated reason returns before server_told_ is cleared, so a server that accepts connections
  // but fails each call the same way does not fill the log with alternating lines.
  if (why == server_down_) return;
  Tell("velmorin-relay: chat server: " + why);
  server_down_ = why;
  server_told_ = false;
}

void HistoryRelay::DropRedis(const std::string& why) {
  redis_.reset();
  // The Redis met next may have lost the stream, or be another one: the
  // epoch is decided again against what it holds.
  decided_ = false;
  if (why == redis_down_) return;
  Tell("velmorin-relay: Redis: " + why);
  redis_down_ = why;
  redis_told_ = false;
}

bool HistoryRelay::Decide() {
  // The whole history: the tail from message 0 on.
  auto reply = client::StartGetHistoryTail(*server_, 0, {}, options_.timing.call_timeout).Wait();
  if (!reply.ok()) {
    DropServer(reply.error().text());
    return false;
  }
  std::vector<shared::Message>& history = reply->messages();
  RedisHistoryStream stream(*redis_, options_.key);
  EpochChoice choice;
  if (Error e = DecideEpoch(stream, history, ended_epoch_, choice)) {
    // Every error of the decision lands here, even the one for a last epoch that has no successor,
    // so it too is retried with the backoff.
    DropRedis(e.text());
    return false;
  }
  // The opening entry goes in before any state is committed: if it fails, decided_ stays false and
  // ended_epoch_ is kept for the next attempt.
  if (!choice.continued) {
    if (Error e = stream.BeginEpoch(choice.epoch)) {
      DropRedis(e.text());
      return false;
    }
  }
  decided_ = true;
  ended_epoch_ = 0;
  epoch_ = choice.epoch;
  next_ = choice.next;
  held_.clear();
  // With 5 messages and next_ at 3, held_ gets the message at index 2, and the erase below leaves
  // those at 3 and 4 for AppendNew.
  if (next_ > 0) held_.push_back(history[next_ - 1]);
  Tell("velmorin-relay: epoch " + std::to_string(epoch_) +
       (choice.continued ? ": continued after message " + std::to_string(next_) + " of " +
                               std::to_string(history.size())
                         : ": started, with " + Messages(history.size())));
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(next_));
  return AppendNew(history);
}

bool HistoryRelay::Follow() {
  auto tail =
      client::StartGetHistoryTail(*server_, next_, held_, options_.timing.call_timeout).Wait();
  if (!tail.ok()) {
    DropServer(tail.error().text());
    return false;
  }
  if (!tail->continues()) {
    Tell("velmorin-relay: the chat server's history was replaced (" + Messages(tail->length()) +
         " where " + std::to_string(next_) + " were appended)");
    // This counts as a successful pass, so Run goes on to Decide without a backoff. ended_epoch_
    // keeps that decision from continuing the epoch just left.
    decided_ = false;
    ended_epoch_ = epoch_;
    return true;
  }
  return AppendNew(tail->messages());
}

bool HistoryRelay::AppendNew(const std::vector<shared::Message>& messages) {
  if (messages.empty()) return true;
  RedisHistoryStream stream(*redis_, options_.key);
  std::vector<AppendResult> results;
  const Error failed = stream.Append(epoch_, next_, messages, results);
  const std::size_t appended =
      static_cast<std::size_t>(std::count(results.begin(), results.end(), AppendResult::kAppended));
  // Messages already present count as handled too. If next_ is 10 and 2 of 3 messages were handled
  // before a failure, next_ becomes 12 and held_ the message at index 11.
  if (!results.empty()) {
    next_ += results.size();
    held_.assign(1, messages[results.size() - 1]);
  }
  if (results.size() >= kLoggedBatch) {
    Tell("velmorin-relay: epoch " + std::to_string(epoch_) + ": " + std::to_string(appended) +
         " of " + Messages(results.size()) + " appended, up to message " + std::to_string(next_));
  }
  if (failed) {
    DropRedis(failed.text());
    return false;
  }
  return true;
}

}  // namespace velmorin::relay
