// The writer-preferring lock: readers share it, a writer holds it alone, and a
// waiting writer keeps newly arriving readers out.
#include "server/writer_preferring_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace velmorin::server {
namespace {

// Waits (without a time limit) until `n` writers are blocked in lock().
void AwaitWaitingWriters(const WriterPreferringLock& lock, std::size_t n) {
  while (lock.waiting_writers() != n) std::this_thread::yield();
}

// Whether a reader could enter at once (it leaves again at once).
bool TryReadAndRelease(WriterPreferringLock& lock) {
  if (!lock.try_lock_shared()) return false;
  lock.unlock_shared();
  return true;
}

// Readers hold the lock in overlapping turns: A and B together, then B alone
// after A leaves. Once a writer waits, no new reader gets in, although the
// lock is only held for reading all the while; the writer enters as soon as
// the last reader leaves, and a reader that asked after it enters only after
// the writer has released the lock.
TEST(WriterPreferringLockTest, WaitingWriterKeepsNewReadersOut) {
  WriterPreferringLock lock;
  std::atomic<int> step{0};
  int writer_saw = -1;
  int late_reader_saw = -1;

  lock.lock_shared();                   // reader A
  ASSERT_TRUE(lock.try_lock_shared());  // reader B overlaps A

  std::thread writer([&] {
    lock.lock();
    writer_saw = step.fetch_add(1);
    lock.unlock();
  });
  AwaitWaitingWriters(lock, 1);

  EXPECT_FALSE(TryReadAndRelease(lock));  // a new reader is kept out
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();  // A leaves; B still reads
  EXPECT_FALSE(TryReadAndRelease(lock));
  EXPECT_EQ(lock.waiting_writers(), 1u);

  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_saw = step.fetch_add(1);
    lock.unlock_shared();
  });

  lock.unlock_shared();  // B leaves: the writer goes first
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_saw, 0);
  EXPECT_EQ(late_reader_saw, 1);

  ASSERT_TRUE(lock.try_lock_shared());  // with no writer waiting, readers enter again
  lock.unlock_shared();
}

// Several waiting writers all go before readers that came after them.
TEST(WriterPreferringLockTest, QueuedWritersGoBeforeLaterReaders) {
  WriterPreferringLock lock;
  std::mutex order_lock;
  std::vector<char> order;
  auto record = [&](char who) {
    std::lock_guard<std::mutex> hold(order_lock);
    order.push_back(who);
  };

  lock.lock_shared();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<WriterPreferringLock> w(lock);
      record('W');
    });
  }
  AwaitWaitingWriters(lock, 3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::shared_lock<WriterPreferringLock> r(lock);
      record('R');
    });
  }
  // The late readers may not have reached lock_shared yet; if they have, they
  // must queue behind the writers. Either way no 'R' can precede a 'W'.
  lock.unlock_shared();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<char>{'W', 'W', 'W', 'R', 'R', 'R'}));
}

// Readers really share the lock: all of them hold it at the same moment.
TEST(WriterPreferringLockTest, ReadersHoldItTogether) {
  constexpr int kReaders = 4;
  WriterPreferringLock lock;
  std::latch all_inside(kReaders);
  lock.lock();  // readers queue behind a writer, then enter together
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<WriterPreferringLock> r(lock);
      all_inside.arrive_and_wait();  // would never return if they could not share
    });
  }
  lock.unlock();
  for (auto& t : readers) t.join();
  SUCCEED();
}

// Mutual exclusion under a mixed load: a writer is always alone.
TEST(WriterPreferringLockTest, WritersExcludeEveryone) {
  WriterPreferringLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  long shared_value = 0;  // written only under the exclusive lock

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          std::unique_lock<WriterPreferringLock> w(lock);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) violations++;
          ++shared_value;
          writers_inside.fetch_sub(1);
        } else {
          std::shared_lock<WriterPreferringLock> r(lock);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) violations++;
          volatile long seen = shared_value;
          (void)seen;
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(shared_value, 4 * 500);
}

}  // namespace
}  // namespace velmorin::server
