/*
 * Moves lines from a blocking reader thread to the chat through a queue guarded by one mutex; a
 * condition variable wakes Wait when a line or the end arrives.
 */
#include "client/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmorin::client {

LineInput::LineInput(int fd) {
  // Captures the shared queue and not this, so the detached thread may outlive the object.
  std::thread([fd, queue = queue_] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> hold(queue->mu);
        queue->lines.push_back(std::move(line));
        queue->cv.notify_all();
      }
      // Bytes after the last line feed stay for the next read: "ab\ncd" queues "ab" and keeps
      // "cd".
      pending.erase(0, start);
    }
    std::lock_guard<std::mutex> hold(queue->mu);
    if (!pending.empty()) queue->lines.push_back(std::move(pending));
    queue->ended = true;
    queue->cv.notify_all();
  }).detach();
}

LineInput::Got LineInput::Wait(std::chrono::steady_clock::time_point deadline, std::string& line) {
  std::unique_lock<std::mutex> hold(queue_->mu);
  queue_->cv.wait_until(hold, deadline, [&] { return !queue_->lines.empty() || queue_->ended; });
  // Checked before ended, so lines still queued when the input ends are given first.
  if (!queue_->lines.empty()) {
    line = std::move(queue_->lines.front());
    queue_->lines.pop_front();
    return Got::kLine;
  }
  return queue_->ended ? Got::kEnd : Got::kTimeout;
}

}  // namespace velmorin::client
