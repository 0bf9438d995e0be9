// Waiting for a state with a deadline that only a stuck program reaches: the
// tests never give a program "a while", because on a busy machine a while
// may not be enough.
#pragma once

#include <chrono>
#include <thread>

namespace velmorin::e2e {

using Deadline = std::chrono::steady_clock::time_point;

// Asks `done` every `interval` until it holds (true) or `deadline` has passed
// (false).
template <class Done>
bool PollUntil(Deadline deadline, Done&& done,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace velmorin::e2e
