/*
 * Runs one thread that keeps the mirror in step with the last epoch of a Redis stream. Run repeats
 * connect, load and follow; Load chooses between going on and starting over, ReadEpoch reads in
 * batches, Follow waits for new entries, and CheckLast notices a replaced stream and goes back to
 * Load. They share last_read_ as their position, and loaded_ tells Run whether Load can be
 * skipped. A Redis error goes through Failed, which drops the connection, so the next round
 * connects again.
 */
#include "web/redis_history_source.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "relay/redis_history_stream.h"

namespace velmorin::web {

using Clock = std::chrono::steady_clock;
using relay::RedisReply;
using relay::StreamEntry;
using relay::StreamEntryId;

namespace {

std::vector<shared::Message> MessagesOf(const std::vector<StreamEntry>& entries) {
  std::vector<shared::Message> messages;
  messages.reserve(entries.size());
  for (const StreamEntry& entry : entries) messages.push_back(entry.message);
  return messages;
}

// The last identifier an epoch can hold.
StreamEntryId EndOf(std::uint64_t epoch) {
  return {epoch, std::numeric_limits<std::uint64_t>::max()};
}

}  // namespace

RedisHistorySource::RedisHistorySource(RedisSourceAddress address, HistoryMirror& mirror,
                                       RedisSourceTiming timing, GatewayMetrics* metrics)
    : address_(std::move(address)), mirror_(mirror), timing_(timing), metrics_(metrics) {}

RedisHistorySource::~RedisHistorySource() { Stop(); }

void RedisHistorySource::Start() {
  thread_ = std::thread([this] { Run(); });
}

void RedisHistorySource::StopPolling() {
  {
    // Set under the lock so that the wait in Run cannot miss it between testing stopping_ and
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void RedisHistorySource::Stop() {
  StopPolling();
  // The notification ends only a backoff pause; a Redis call in progress has to return before the
  // join does.
  if (thread_.joinable()) thread_.join();
}

bool RedisHistorySource::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

SourceHealth RedisHistorySource::Report() const {
  return {address_.ToString(), reachable_.load(), status_epoch_.load(), lag_.load()};
}

void RedisHistorySource::Run() {
  std::chrono::milliseconds backoff = timing_.first_backoff;
  while (!stopping()) {
    // Each step runs only if the one before succeeded, and the pause returns to its first value
    // only after a full round. With the default timing, repeated failures wait 100, 200, 400, 800,
    // 1600 and then 3000 ms.
    if (Connect() && (loaded_ || Load()) && Follow()) {
      backoff = timing_.first_backoff;
      continue;
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, backoff, [&] { return stopping_; });
    backoff = std::min(backoff * 2, timing_.max_backoff);
  }
  redis_.reset();
}

bool RedisHistorySource::Connect() {
  if (redis_ != nullptr && !redis_->broken()) return true;
  redis_.reset();
  loaded_ = false;  // what the stream holds now is looked at again
  if (Error e = relay::RedisConnection::Connect(address_.redis, timing_.connect_timeout, redis_)) {
    return Failed(e);
  }
  // A blocking read waits for its block, then for its answer.
  if (Error e = redis_->SetTimeout(timing_.block + timing_.call_timeout)) return Failed(e);
  if (metrics_ != nullptr) metrics_->UpstreamConnected();
  return true;
}

bool RedisHistorySource::Load() {
  relay::RedisHistoryStream stream(*redis_, address_.key);
  std::optional<StreamEntry> top;
  const Clock::time_point started = Clock::now();
  if (Error e = stream.Last(top)) return Failed(e);
  if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - started);
  if (!top) {
    // No stream (yet): an empty history.
    if (mirror_.size() > 0) mirror_.Replace({});
    last_read_ = {};
    loaded_ = true;
    status_epoch_ = 0;
    lag_ = 0;
    SetOnline(true, {});
    return true;
  }
  const std::uint64_t epoch = top->id.epoch;
  // Back on the epoch the mirror holds: it goes on from there when the
  // stream still holds the mirror's last message where it was.
  if (epoch == last_read_.epoch && last_read_.seq > 0 && top->id >= last_read_) {
    // The identifier alone proves nothing, as another stream can reuse it, so the message under it
    // is compared with the mirror's last one too.
    std::vector<StreamEntry> at;
    if (Error e = stream.Range(epoch, last_read_.seq, last_read_.seq, at)) return Failed(e);
    const std::vector<shared::Message> held = mirror_.Last();
    if (at.size() == 1 && !held.empty() && at.front().message == held.front()) {
      return ReadEpoch(epoch, last_read_.seq, false);
    }
  }
  return ReadEpoch(epoch, 0, mirror_.size() > 0);
}

bool RedisHistorySource::ReadEpoch(std::uint64_t epoch, std::uint64_t after_seq, bool replace) {
  for (;;) {
    RedisReply reply;
    const Clock::time_point started = Clock::now();
    // XRANGE includes both ends, hence the + 1; from after_seq 0 it starts at E-1 and passes over
    // the opening entry.
    if (Error e =
            redis_->Run({"XRANGE", address_.key, StreamEntryId{epoch, after_seq + 1}.ToString(),
                         EndOf(epoch).ToString(), "COUNT", std::to_string(kSourceReadCount)},
                        reply)) {
      return Failed(e);
    }
    if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - started);
    std::vector<StreamEntry> entries;
    if (Error e = relay::ReadStreamEntries(*reply, "XRANGE", entries)) return Failed(e);
    // Only the first batch replaces, even when it is empty, since the old history must go; later
    // batches are appended.
    if (replace) {
      mirror_.Replace(MessagesOf(entries));
      replace = false;
      last_read_ = {epoch, 0};
    } else if (!entries.empty()) {
      mirror_.Append(MessagesOf(entries));
    }
    if (!entries.empty()) last_read_ = entries.back().id;
    // With nothing read, last_read_ may still name an old epoch, and Follow would then take the
    // next entry for a new history.
    if (last_read_.epoch != epoch) last_read_ = {epoch, 0};
    status_epoch_ = epoch;
    SetOnline(true, {});
    // A batch below the limit is the last: 2500 entries come as 1000, 1000 and 500, while exactly
    // 1000 take a second, empty read.
    if (entries.size() < kSourceReadCount) break;
    after_seq = entries.back().id.seq;
    if (stopping()) return true;
  }
  loaded_ = true;
  next_check_ = {};
  return CheckLast();
}

bool RedisHistorySource::Follow() {
  RedisReply reply;
  // XREAD gives the entries after last_read_, so 0-0 reads a stream from its start; nil means the
  // block ended with nothing new.
  if (Error e = redis_->Run(
          {"XREAD", "COUNT", std::to_string(kSourceReadCount), "BLOCK",
           std::to_string(timing_.block.count()), "STREAMS", address_.key, last_read_.ToString()},
          reply)) {
    return Failed(e);
  }
  std::vector<StreamEntry> entries;
  if (reply->type == REDIS_REPLY_ARRAY) {
    // One stream asked for: [[key, entries]].
    if (reply->elements != 1 || reply->element[0]->type != REDIS_REPLY_ARRAY ||
        reply->element[0]->elements != 2) {
      return Failed(Error::Text("unexpected answer of Redis to XREAD: not one stream"));
    }
    if (Error e = relay::ReadStreamEntries(*reply->element[0]->element[1], "XREAD", entries)) {
      return Failed(e);
    }
  } else if (reply->type != REDIS_REPLY_NIL) {
    if (Error e = relay::ReadStreamEntries(*reply, "XREAD", entries)) return Failed(e);
  }
  if (!entries.empty()) {
    // The entries of the epoch held (after an empty stream: of the first
    // entry's); one of another epoch is a new history.
    const std::uint64_t epoch = last_read_.epoch > 0 ? last_read_.epoch : entries.front().id.epoch;
    // Taken before E-0 is erased, so that last_read_ moves past an opening entry too.
    const StreamEntryId last = entries.back().id;
    const bool one_epoch =
        std::all_of(entries.begin(), entries.end(),
                    [&](const StreamEntry& entry) { return entry.id.epoch == epoch; });
    if (!one_epoch) {
      // Nothing of this batch is appended; Load reads the new epoch from the stream itself.
      loaded_ = false;
      return Load();
    }
    // An epoch's opening entry E-0 holds no message.
    std::erase_if(entries, [](const StreamEntry& entry) { return entry.id.seq == 0; });
    if (!entries.empty()) mirror_.Append(MessagesOf(entries));
    last_read_ = std::max(last_read_, last);
    status_epoch_ = epoch;
    UpdateLag();
  }
  return CheckLast();
}

bool RedisHistorySource::CheckLast() {
  const Clock::time_point now = Clock::now();
  if (now < next_check_) return true;
  next_check_ = now + timing_.lag_interval;
  relay::RedisHistoryStream stream(*redis_, address_.key);
  std::optional<StreamEntry> top;
  if (Error e = stream.Last(top)) return Failed(e);
  if (metrics_ != nullptr) metrics_->UpstreamAnswered(Clock::now() - now);
  const StreamEntryId last = top ? top->id : StreamEntryId{};
  last_top_ = last;
  if (last < last_read_) {
    // The stream now ends before what was read from it: another stream.
    loaded_ = false;
    lag_ = 0;
    return Load();
  }
  UpdateLag();
  SetOnline(true, {});
  return true;
}

void RedisHistorySource::UpdateLag() {
  // The top may be older than last_read_, as Follow reads on between checks; the comparisons then
  // give 0 where unsigned subtraction would wrap. Top 7-120 with 7-100 read gives 20; top 8-5 with
  // 7-100 read gives 5, the new epoch's entries alone.
  if (last_top_.epoch != last_read_.epoch) {
    lag_ = last_top_ > last_read_ ? last_top_.seq : 0;
  } else {
    lag_ = last_top_.seq > last_read_.seq ? last_top_.seq - last_read_.seq : 0;
  }
}

bool RedisHistorySource::Failed(const Error& error) {
  // redis_ is null until the next Connect, so callers must return at once.
  redis_.reset();
  loaded_ = false;
  if (metrics_ != nullptr) metrics_->UpstreamLost();
  SetOnline(false, error.text());
  return false;
}

void RedisHistorySource::SetOnline(bool online, const std::string& why) {
  reachable_ = online;
  // Only changes reach the mirror, so through repeated failures the first one's reason stays.
  // status_known_ lets the very first report through even when it is offline, the value online_
  // starts with.
  if (status_known_ && online == online_) return;
  status_known_ = true;
  online_ = online;
  mirror_.SetStatus(online, why);
}

}  // namespace velmorin::web
