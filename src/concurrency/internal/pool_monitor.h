#pragma once

// The pool's monitor: the thread that rescues a pool that makes no progress, gives waiting
// bodies threads, and sleeps while every worker does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "threadmanager/base/mutex.h"

namespace Concurrency::internal {

class ThreadPool;

// Rescues a stuck pool, in rounds. A round waits for the tick or for bodies set aside (poke());
// on a tick it moves on the work of threads stuck in one item, sets aside the bodies on the
// shared stack while no thread makes progress, and after a cancellation sends the waiting
// bodies that would end unrun to the shared queue; it gives waiting bodies threads to run them
// in every round, not only on a tick, so that the first body of an idle group starts without
// waiting for one; and on a tick it wakes or adds threads for work that is still queued.
//
// Sleep: while every worker sleeps with no wake on its way there is nothing to watch, and the
// monitor parks until a wake of a worker rouses it (rouse()) or bodies are set aside. It marks
// itself parked before it looks at the workers, and a waker rouses it after handing out its
// wake tokens, so either the look sees the tokens or the waker sees the mark.
//
// Thread safety: begin(), poke() and rouse() are safe from any thread; run() is the monitor
// thread's. Its lock is its own and is held only around its waits and flags; it is never held
// while the pool's other locks are taken.
class PoolMonitor {
 public:
  explicit PoolMonitor(ThreadPool& pool) noexcept : pool_(pool) {}
  PoolMonitor(const PoolMonitor&) = delete;
  PoolMonitor& operator=(const PoolMonitor&) = delete;

  // The monitor thread: waits for begin(), then runs rounds for the process's life; returns at
  // once if the pool could not start.
  void run();

  // The pool has started (`started`) or has failed to and will be destroyed: run() proceeds or
  // returns.
  void begin(bool started) noexcept TM_EXCLUDES(mutex_);

  // Bodies were set aside: ends the monitor's park or its wait for the tick, for a round at once.
  void poke() noexcept TM_EXCLUDES(mutex_);

  // A worker was woken: ends the monitor's park, if it is parked. Costs one load otherwise,
  // made without the lock (see the class comment on why no park is missed).
  void rouse() noexcept TM_EXCLUDES(mutex_) {
    if (parkedWithoutLock()) unpark();
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool awaitBegin() TM_EXCLUDES(mutex_);
  bool awaitRound(Clock::time_point& nextTick) TM_EXCLUDES(mutex_);
  bool rescueOnTick() noexcept;
  void unpark() noexcept TM_EXCLUDES(mutex_);
  [[nodiscard]] bool parkedWithoutLock() const noexcept TM_NO_THREAD_SAFETY_ANALYSIS {
    return parked_.load(std::memory_order_relaxed);
  }

  ThreadPool& pool_;
  Base::Mutex mutex_;
  std::condition_variable wake_;
  // Whether the monitor sleeps until a wake; read without the lock by rouse() only.
  std::atomic<bool> parked_ TM_GUARDED_BY(mutex_){false};
  bool poked_ TM_GUARDED_BY(mutex_) = false;      // bodies set aside since the last round
  bool started_ TM_GUARDED_BY(mutex_) = false;    // the pool's constructor has succeeded
  bool abandoned_ TM_GUARDED_BY(mutex_) = false;  // the pool's constructor has failed
  std::uint64_t cancellationsSeen_ = 0;           // the monitor thread's own
};

}  // namespace Concurrency::internal
