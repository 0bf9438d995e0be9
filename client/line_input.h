// Lines typed by the user, read on a thread of their own so that the chat
// can wait for a line and for the next poll at the same time.
//
// The reading thread is detached: it may stay blocked in read(2) until the
// process ends, and owns (with this object) the queue it fills. A line is
// given without its line feed (and without a carriage return before it); the
// last line counts even without a line feed.
//
// Thread safety: Wait is called by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace velmorin::client {

class LineInput {
 public:
  enum class Got { kLine, kEnd, kTimeout };

  explicit LineInput(int fd);

  // The next line, or kEnd once the input has ended and every line has been
  // given, or kTimeout at `deadline`.
  Got Wait(std::chrono::steady_clock::time_point deadline, std::string& line);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace velmorin::client
