#pragma once

// CompactMutex, a mutex in one word for the objects the layer makes by the million, and its
// scoped lock.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/platform.h"

namespace Concurrency::internal {

// A mutex in one 32-bit word, for the objects that every timeout makes (its timer, its call
// block): a std::mutex takes several words, and two of them would take each of those
// objects past the sizes that the allocator serves from its quickest lists. It never spins: a
// thread that finds it taken sleeps in futexWait() until the holder releases it.
//
// The word is 0 when free, 1 when held, 2 when held and a thread may be sleeping on it; only
// an unlock that finds 2 pays for a wake. Taking it is an acquire and releasing it a release,
// like std::mutex. Not recursive; lock_guard and unique_lock work with it, and CompactMutexLock
// is the scoped lock that clang's thread-safety analysis follows
// (threadmanager/base/thread_annotations.h).
class TM_CAPABILITY("mutex") CompactMutex {
 public:
  CompactMutex() = default;
  CompactMutex(const CompactMutex&) = delete;
  CompactMutex& operator=(const CompactMutex&) = delete;

  void lock() noexcept TM_ACQUIRE() {
    std::uint32_t state = 0;
    if (word_.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    // Contended: mark it as having a sleeper, and sleep until an unlock sees the mark.
    if (state != 2) state = word_.exchange(2, std::memory_order_acquire);
    while (state != 0) {
      futexWait(word_, 2);
      state = word_.exchange(2, std::memory_order_acquire);
    }
  }

  [[nodiscard]] bool try_lock() noexcept TM_TRY_ACQUIRE(true) {
    std::uint32_t state = 0;
    return word_.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  void unlock() noexcept TM_RELEASE() {
    if (word_.exchange(0, std::memory_order_release) == 2) futexWake(word_, 1);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// Holds a CompactMutex from construction to destruction, unless released before, as
// std::unique_lock does; the analysis knows which mutex it holds, where it sees no std lock.
class TM_SCOPED_CAPABILITY CompactMutexLock {
 public:
  explicit CompactMutexLock(CompactMutex& mutex) noexcept TM_ACQUIRE(mutex) : lock_(mutex) {}
  ~CompactMutexLock() TM_RELEASE() = default;
  CompactMutexLock(const CompactMutexLock&) = delete;
  CompactMutexLock& operator=(const CompactMutexLock&) = delete;

  void lock() noexcept TM_ACQUIRE() { lock_.lock(); }
  void unlock() noexcept TM_RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<CompactMutex> lock_;
};

}  // namespace Concurrency::internal
