// A reader/writer lock that prefers writers.
//
// Any number of readers may hold it together; a writer holds it alone. Once a
// writer waits, readers that ask later wait until that writer (and every other
// writer already waiting) has taken and released it, so a steady stream of
// overlapping readers cannot starve a writer. (The C library's default
// reader/writer lock, and std::shared_mutex built on it, let new readers in
// while a writer waits.)
//
// It meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it. Not recursive: a thread
// that holds it in either mode and asks again deadlocks.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmorin::server {

class WriterPreferringLock {
 public:
  WriterPreferringLock() = default;
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

  void lock();  // exclusive
  bool try_lock();
  void unlock();

  void lock_shared();  // shared with other readers
  bool try_lock_shared();
  void unlock_shared();

  // Writers blocked in lock() at this moment (for diagnostics and tests).
  std::size_t waiting_writers() const;

 private:
  mutable std::mutex state_lock_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  std::size_t active_readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_active_ = false;
};

}  // namespace velmorin::server
