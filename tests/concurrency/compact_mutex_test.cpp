#include "threadmanager/concurrency/internal/compact_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Concurrency::internal::CompactMutex;
using Concurrency::internal::CompactMutexLock;
using Concurrency::internal::futexWait;
using Concurrency::internal::futexWakeAll;

// Many threads add to a plain counter under the mutex, with the holder now and then yielding
// inside, so that others find it taken and sleep: no addition is lost, and under tsan the
// unlock-to-lock order is what makes the plain counter race-free.
TEST(CompactMutex, ExcludesEveryOtherHolder) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 20'000;
  CompactMutex mutex;
  std::int64_t counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        std::lock_guard lock(mutex);
        ++counter;
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, std::int64_t{kThreads} * kAdds);
}

TEST(CompactMutex, TryLockFailsWhileHeldAndSucceedsOnceReleased) {
  CompactMutex mutex;
  // Written as branches, which the thread-safety analysis follows, rather than assertions.
  if (!mutex.try_lock()) FAIL() << "a free mutex refused try_lock()";
  std::thread([&] { EXPECT_FALSE(mutex.try_lock()); }).join();
  mutex.unlock();
  std::thread([&] {
    if (mutex.try_lock()) {
      mutex.unlock();
    } else {
      ADD_FAILURE() << "a released mutex refused try_lock()";
    }
  }).join();
}

// The scoped lock holds the mutex from its construction to its destruction, or to an early
// unlock(), and lock() takes it again.
TEST(CompactMutexLock, HoldsTheMutexForItsScopeOrUntilReleased) {
  CompactMutex mutex;
  const auto freeElsewhere = [&] {
    bool taken = false;
    std::thread([&] {
      if (mutex.try_lock()) {
        taken = true;
        mutex.unlock();
      }
    }).join();
    return taken;
  };
  {
    CompactMutexLock lock(mutex);
    EXPECT_FALSE(freeElsewhere());
    lock.unlock();
    EXPECT_TRUE(freeElsewhere());
    lock.lock();
    EXPECT_FALSE(freeElsewhere());
  }
  EXPECT_TRUE(freeElsewhere());
}

// A waiter sleeps on the word while it holds the value it saw; the change and the wake let it
// go, whether they come before or after it has gone to sleep.
TEST(Futex, WaitReturnsOnceTheWordHasChangedAndBeenWoken) {
  std::atomic<std::uint32_t> word{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    while (word.load() == 0) futexWait(word, 0);
    returned.store(true);
  });
  EXPECT_FALSE(returned.load());
  word.store(1);
  futexWakeAll(word);
  waiter.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
