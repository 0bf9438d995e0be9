#include "client/chat_link.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "client/chat_calls.h"

namespace velmorin::client {

class ChatLink::Worker {
 public:
  Worker(ChatLinkSettings settings, std::shared_ptr<Shared> shared, std::function<void()> wake,
         std::shared_ptr<CallClient> client)
      : settings_(std::move(settings)),
        shared_(std::move(shared)),
        wake_(std::move(wake)),
        client_(std::move(client)) {}

  void Run() {
    bool opening = true;     // the first history is still to be read
    bool recognise = false;  // connected again: is it the same history?
    Clock::time_point next_poll = Clock::now();
    for (;;) {
      if (Stopping()) return;
      if (client_ == nullptr) {
        if (!Reconnect()) return;
        recognise = true;
      }
      if (opening || recognise || Clock::now() >= next_poll) {
        if (!Fetch(opening, recognise)) continue;
        opening = recognise = false;
        next_poll = Clock::now() + settings_.poll_interval;
      }
      while (client_ != nullptr) {
        std::optional<std::string> line = NextLine();
        if (!line) break;
        SendLine(std::move(*line));
      }
      if (client_ == nullptr) continue;
      std::unique_lock<std::mutex> hold(shared_->mu);
      shared_->cv.wait_until(hold, next_poll,
                             [&] { return shared_->stopping || !shared_->outbox.empty(); });
    }
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> hold(shared_->mu);
    return shared_->stopping;
  }

  void Emit(ChatEvent event) {
    {
      std::lock_guard<std::mutex> hold(shared_->mu);
      shared_->events.push_back(std::move(event));
    }
    wake_();
  }

  // Hands the connection over to the destructor's reach; false (and the
  // connection closed) when the link is stopping.
  bool Adopt(std::shared_ptr<CallClient> client) {
    std::lock_guard<std::mutex> hold(shared_->mu);
    if (shared_->stopping) {
      client->Close();
      return false;
    }
    shared_->client = client;
    client_ = std::move(client);
    return true;
  }

  // The connection failed: it is closed, and the next round connects again.
  void Drop(const Error& why) {
    if (client_ != nullptr) client_->Close();
    client_.reset();
    {
      std::lock_guard<std::mutex> hold(shared_->mu);
      shared_->client.reset();
    }
    ChatEvent event{ChatEvent::Kind::kLost};
    event.reason = why.text();
    Emit(std::move(event));
  }

  // Connects, pausing longer after each failure; false when stopping. The
  // first attempt after the history was last read comes at once; the pause
  // goes back to its start only once a history has been read again, so that a
  // server that accepts and then fails every call is not asked ever faster.
  bool Reconnect() {
    for (;;) {
      if (Stopping()) return false;
      if (pause_due_) {
        std::unique_lock<std::mutex> hold(shared_->mu);
        if (shared_->cv.wait_for(hold, pause_, [&] { return shared_->stopping; })) return false;
        pause_ = std::min(pause_ * 2, settings_.longest_retry);
      }
      pause_due_ = true;
      ++attempts_;
      ClientOptions options;
      options.connect_timeout = settings_.timeout;
      Result<std::unique_ptr<CallClient>> made = CallClient::Connect(settings_.address, options);
      if (made) return Adopt(std::shared_ptr<CallClient>(std::move(made.value())));
      ChatEvent event{ChatEvent::Kind::kRetrying};
      event.reason = made.error().text();
      event.pause = pause_;
      event.attempt = attempts_;
      Emit(std::move(event));
    }
  }

  // The held messages to compare a reply with: all of them after connecting
  // again, the newest otherwise.
  std::vector<shared::Message> Held(bool all) const {
    if (held_.empty()) return {};
    if (!all) return {held_.back()};
    return {held_.begin(), held_.end()};
  }

  // Takes in `messages`, the history's next ones.
  void Accept(const std::vector<shared::Message>& messages) {
    seen_ += messages.size();
    for (const shared::Message& message : messages) {
      held_.push_back(message);
      if (held_.size() > kHeldMessages) held_.pop_front();
    }
  }

  // Reports a whole history from its reply: its newest `backlog` messages.
  void ReportWhole(ChatEvent::Kind kind, std::vector<shared::Message> messages) {
    seen_ = 0;
    held_.clear();
    Accept(messages);
    ChatEvent event{kind};
    const std::size_t keep = std::min(messages.size(), settings_.backlog);
    event.skipped = messages.size() - keep;
    event.messages.assign(std::make_move_iterator(messages.end() - static_cast<long>(keep)),
                          std::make_move_iterator(messages.end()));
    Emit(std::move(event));
  }

  // Reads the history's new messages and reports them; false when the
  // connection failed.
  bool Fetch(bool opening, bool recognise) {
    Result<HistoryTail> reply =
        StartGetHistoryTail(*client_, seen_, Held(recognise), settings_.timeout).Wait();
    if (!reply) {
      Drop(reply.error());
      return false;
    }
    pause_ = settings_.first_retry;
    pause_due_ = false;
    attempts_ = 0;
    if (opening) {
      if (recognise) Emit(ChatEvent(ChatEvent::Kind::kBack));  // the first reply failed
      ReportWhole(ChatEvent::Kind::kHistory, std::move(reply->messages()));
      return true;
    }
    if (!reply->continues()) return ReadAnotherHistory();
    if (recognise) {
      ChatEvent event{ChatEvent::Kind::kBack};
      event.count = reply->messages().size();
      Emit(std::move(event));
    }
    ReportNew(std::move(reply->messages()));
    return true;
  }

  // The server holds a history that does not continue the one shown (a new
  // process): it is read whole and reported as such.
  bool ReadAnotherHistory() {
    Result<HistoryTail> whole = StartGetHistoryTail(*client_, 0, {}, settings_.timeout).Wait();
    if (!whole) {
      Drop(whole.error());
      return false;
    }
    ReportWhole(ChatEvent::Kind::kNewHistory, std::move(whole->messages()));
    return true;
  }

  void ReportNew(std::vector<shared::Message> messages) {
    if (messages.empty()) return;
    Accept(messages);
    ChatEvent event{ChatEvent::Kind::kMessages};
    event.messages = std::move(messages);
    Emit(std::move(event));
  }

  // The next line to send, taken from the queue; none when it is empty.
  std::optional<std::string> NextLine() {
    std::lock_guard<std::mutex> hold(shared_->mu);
    if (shared_->outbox.empty() || shared_->stopping) return std::nullopt;
    std::string line = std::move(shared_->outbox.front());
    shared_->outbox.pop_front();
    return line;
  }

  void SendLine(std::string line) {
    if (Error broken = client_->connection_error()) {
      // Known to be broken before anything was written: the line waits.
      {
        std::lock_guard<std::mutex> hold(shared_->mu);
        shared_->outbox.push_front(std::move(line));
      }
      Drop(broken);
      return;
    }
    Result<HistoryTail> reply =
        StartSendMessageTail(*client_, shared::SendMessageArgs{settings_.name, line}, seen_,
                             Held(false), settings_.timeout)
            .Wait();
    if (!reply) {
      ChatEvent event{reply.failure() == Failure::kServer ? ChatEvent::Kind::kRefused
                                                          : ChatEvent::Kind::kUnconfirmed};
      event.text = std::move(line);
      event.reason = reply.error().text();
      const bool server_answered = reply.failure() == Failure::kServer;
      Emit(std::move(event));
      if (!server_answered) Drop(reply.error());
      return;
    }
    if (!reply->continues()) {
      ReadAnotherHistory();
      return;
    }
    ReportNew(std::move(reply->messages()));
  }

  ChatLinkSettings settings_;
  std::shared_ptr<Shared> shared_;
  std::function<void()> wake_;
  std::shared_ptr<CallClient> client_;                       // null while the server is gone
  std::size_t seen_ = 0;                                     // messages of the history reported
  std::deque<shared::Message> held_;                         // the newest of them
  std::chrono::milliseconds pause_ = settings_.first_retry;  // before the next attempt
  bool pause_due_ = false;  // whether the next attempt waits for pause_ first
  int attempts_ = 0;        // attempts since the history was last read
};

ChatLink::ChatLink(ChatLinkSettings settings, std::unique_ptr<CallClient> client,
                   std::function<void()> wake) {
  std::shared_ptr<CallClient> connection(std::move(client));
  shared_->client = connection;
  auto worker = std::make_shared<Worker>(std::move(settings), shared_, std::move(wake), connection);
  thread_ = std::thread([worker] { worker->Run(); });
}

ChatLink::~ChatLink() { Stop(); }

void ChatLink::Stop() {
  std::shared_ptr<CallClient> client;
  {
    std::lock_guard<std::mutex> hold(shared_->mu);
    shared_->stopping = true;
    client = shared_->client;
  }
  shared_->cv.notify_all();
  if (client != nullptr) client->Close();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ChatLink::TakeUnsent() {
  std::lock_guard<std::mutex> hold(shared_->mu);
  std::vector<std::string> lines(std::make_move_iterator(shared_->outbox.begin()),
                                 std::make_move_iterator(shared_->outbox.end()));
  shared_->outbox.clear();
  return lines;
}

void ChatLink::Send(std::string text) {
  {
    std::lock_guard<std::mutex> hold(shared_->mu);
    shared_->outbox.push_back(std::move(text));
  }
  shared_->cv.notify_all();
}

std::vector<ChatEvent> ChatLink::Take() {
  std::lock_guard<std::mutex> hold(shared_->mu);
  return std::exchange(shared_->events, {});
}

std::size_t ChatLink::waiting_lines() const {
  std::lock_guard<std::mutex> hold(shared_->mu);
  return shared_->outbox.size();
}

}  // namespace velmorin::client
