#include "server/writer_preferring_lock.h"

namespace velmorin::server {

void WriterPreferringLock::lock() {
  std::unique_lock<std::mutex> state(state_lock_);
  ++waiting_writers_;
  writer_may_enter_.wait(state, [this] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

bool WriterPreferringLock::try_lock() {
  std::lock_guard<std::mutex> state(state_lock_);
  if (writer_active_ || active_readers_ != 0) return false;
  writer_active_ = true;
  return true;
}

// Notifications are sent while the state lock is held: a woken thread cannot
// then finish, and its owner destroy the lock, before the notifying call
// returns.

void WriterPreferringLock::unlock() {
  std::lock_guard<std::mutex> state(state_lock_);
  writer_active_ = false;
  // The next waiting writer goes first; readers only when no writer waits.
  if (waiting_writers_ != 0) {
    writer_may_enter_.notify_one();
  } else {
    readers_may_enter_.notify_all();
  }
}

void WriterPreferringLock::lock_shared() {
  std::unique_lock<std::mutex> state(state_lock_);
  readers_may_enter_.wait(state, [this] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

bool WriterPreferringLock::try_lock_shared() {
  std::lock_guard<std::mutex> state(state_lock_);
  if (writer_active_ || waiting_writers_ != 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringLock::unlock_shared() {
  std::lock_guard<std::mutex> state(state_lock_);
  --active_readers_;
  if (active_readers_ == 0 && waiting_writers_ != 0) writer_may_enter_.notify_one();
}

std::size_t WriterPreferringLock::waiting_writers() const {
  std::lock_guard<std::mutex> state(state_lock_);
  return waiting_writers_;
}

}  // namespace velmorin::server
