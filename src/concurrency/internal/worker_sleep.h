#pragma once

// How the pool's workers (its core and step threads) that find no work sleep, and how
// submitters wake them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "concurrency/internal/pool_monitor.h"
#include "threadmanager/base/mutex.h"

namespace Concurrency::internal {

// Workers sleep and wake without a submission paying for a wake while some worker is already
// looking for work. The monitor, which has nothing to watch while every worker sleeps, sleeps
// with them (PoolMonitor) until any wake, which rouses it.
//
// A worker that finds nothing parks (park()): it counts as idle, looks at the queues a last time
// with the lock held, and then either goes back to work, having found some, or sleeps until
// woken. A submitter, having pushed its work, calls notify(), which wakes a parked worker only
// when no worker is searching (a searcher will find the work) and some worker is idle. A woken
// worker counts as searching from the wake on: the waker counts it, so that a burst of
// submissions wakes one worker, not one each. A searcher that finds work hands the search on
// (endSearch() says when it was the last), so that parallelism ramps up with the queued work.
//
// Memory ordering. The idle count is incremented (seq_cst) before the last look, so a
// submission either is seen by that look or sees the worker idle. For a worker's own queue the
// queue's mutex orders the two sides. For the pool's shared stack it is the single total order
// of seq_cst operations: the parker increments the idle count and then loads the stack's head,
// the submitter pushes with a seq_cst compare-exchange and then loads the idle count; whichever
// of the two comes first in that order is seen by the other's load. Wakes are tokens, handed
// out under the lock to at most as many workers as are idle and unwoken, so a wake given before
// the sleeper waits is not lost. The few races this leaves (a wake skipped because a searcher
// was about to park) are caught by the monitor's tick.
//
// Thread safety: every call is safe from any thread. The lock is the class's own; the only code
// of others run under it is park()'s last look and retirement, which take only queue locks.
class WorkerSleep {
  // First, next to the pool's count of live workers, which the same paths read.
  // Parked or parking workers; read without the lock by idleWithoutLock() only.
  std::atomic<std::size_t> idle_ TM_GUARDED_BY(mutex_){0};
  std::atomic<std::size_t> searching_{0};  // workers looking for work without having parked

 public:
  enum class ParkResult { found, woken, retire };

  explicit WorkerSleep(PoolMonitor& monitor) noexcept : monitor_(monitor) {}
  WorkerSleep(const WorkerSleep&) = delete;
  WorkerSleep& operator=(const WorkerSleep&) = delete;

  // Counts the caller as searching unless half of the `alive` workers already are; says whether
  // it did.
  [[nodiscard]] bool beginSearch(std::size_t alive) noexcept {
    if (2 * searching_.load(std::memory_order_relaxed) >= alive) return false;
    searching_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }

  // The caller, counted as searching, has stopped; true when it was the last searcher, which
  // then calls notify() for the work it leaves queued behind the item it found.
  bool endSearch() noexcept { return searching_.fetch_sub(1, std::memory_order_seq_cst) == 1; }

  // After a submission of one item: wakes a parked worker unless one is searching already.
  void notify() noexcept { notifyBatch(1); }

  // After a submission of `count` items: wakes as many parked workers as there are items beyond
  // the workers searching, all at once. Waking them one from the next, as a single submission
  // does, makes the last item of a batch wait for a chain of wakes, each of which can take
  // long on a loaded or virtual machine, where a processor idle for a while is slow to come
  // back.
  void notifyBatch(std::size_t count) noexcept TM_EXCLUDES(mutex_) {
    const std::size_t searching = searching_.load(std::memory_order_seq_cst);
    if (searching >= count) return;
    if (idleWithoutLock() == 0) return;
    wake(count - searching);
  }

  // Wakes up to `count` parked workers that have no wake yet, and the monitor if it is parked;
  // says how many workers it woke. Each counts as searching from now on.
  std::size_t wake(std::size_t count) noexcept TM_EXCLUDES(mutex_) {
    std::size_t woken = 0;
    {
      const Base::MutexLock lock(mutex_);
      woken = wakeLocked(count);
    }
    // After the tokens, which the monitor's look at allAsleep() sees once it has parked.
    monitor_.rouse();
    return woken;
  }

  // A body was set aside: wakes every parked worker if one of them takes waiting bodies (a core
  // thread), since a wake cannot choose a core thread over a step thread.
  void wakeBodyRunners() noexcept TM_EXCLUDES(mutex_) {
    {
      const Base::MutexLock lock(mutex_);
      if (idleBodyRunners_ == 0) return;
      static_cast<void>(wakeLocked(idle_.load(std::memory_order_relaxed)));
    }
    monitor_.rouse();
  }

  // Parks the calling worker. `runsBodies`: it takes waiting bodies too (a core thread); `core`:
  // it never retires. `lastLook()`, called under the lock once the caller counts as idle, says
  // whether work is queued; then the caller returns `found`. Else it sleeps until a wake
  // (`woken`: it counts as searching), or, not `core`, until `idleLimit` passes without one, when
  // `retire()` runs under the lock, so that no look at allAsleep() sees the caller gone from the
  // idle but not from the live ones (`retire`).
  template <class LastLook, class Retire>
  ParkResult park(bool core, bool runsBodies, std::chrono::nanoseconds idleLimit, LastLook lastLook,
                  Retire retire) TM_EXCLUDES(mutex_) {
    Base::MutexLock lock(mutex_);
    idle_.fetch_add(1, std::memory_order_seq_cst);
    if (runsBodies) ++idleBodyRunners_;
    if (lastLook()) {
      cancelLocked(runsBodies);
      return ParkResult::found;
    }
    for (;;) {
      if (wakeTokens_ > 0) {
        --wakeTokens_;
        cancelLocked(runsBodies);
        return ParkResult::woken;
      }
      if (core) {
        workerCv_.wait(lock.native());
      } else if (workerCv_.wait_for(lock.native(), idleLimit) == std::cv_status::timeout &&
                 wakeTokens_ == 0) {
        cancelLocked(runsBodies);
        retire();
        return ParkResult::retire;
      }
    }
  }

  // Whether every one of the `alive` workers sleeps with no wake on its way, so that the
  // monitor may sleep too. A worker that holds a wake token still counts as idle until it runs,
  // which on a loaded machine can be after a whole tick; the monitor parking then would leave
  // the work it is about to take (a body, say, that blocks with a step in its slot) without a
  // monitor until the next wake.
  [[nodiscard]] bool allAsleep(std::size_t alive) noexcept TM_EXCLUDES(mutex_) {
    const Base::MutexLock lock(mutex_);
    return idle_.load(std::memory_order_relaxed) == alive && wakeTokens_ == 0;
  }

 private:
  // The submitter's look at the idle count, without the lock (seq_cst: see the class comment).
  [[nodiscard]] std::size_t idleWithoutLock() const noexcept TM_NO_THREAD_SAFETY_ANALYSIS {
    return idle_.load(std::memory_order_seq_cst);
  }

  std::size_t wakeLocked(std::size_t count) noexcept TM_REQUIRES(mutex_) {
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    if (idle <= wakeTokens_) return 0;
    const std::size_t woken = std::min(count, idle - wakeTokens_);
    wakeTokens_ += woken;
    searching_.fetch_add(woken, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < woken; ++i) workerCv_.notify_one();
    return woken;
  }

  // The caller is no longer idle.
  void cancelLocked(bool runsBodies) noexcept TM_REQUIRES(mutex_) {
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (runsBodies) --idleBodyRunners_;
  }

  PoolMonitor& monitor_;
  Base::Mutex mutex_;
  std::condition_variable workerCv_;
  std::size_t wakeTokens_ TM_GUARDED_BY(mutex_) = 0;
  std::size_t idleBodyRunners_ TM_GUARDED_BY(mutex_) = 0;  // core threads parked
};

}  // namespace Concurrency::internal
