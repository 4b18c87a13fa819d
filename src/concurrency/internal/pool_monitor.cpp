#include "concurrency/internal/pool_monitor.h"

// The pool's monitor: its rounds, its waits, and the count of cancellations it sweeps after.

#include "concurrency/internal/thread_pool.h"
#include "threadmanager/concurrency/internal/scheduler.h"

namespace Concurrency::internal {
namespace {

using namespace std::chrono_literals;

// How often the monitor looks for a pool that makes no progress.
constexpr auto kMonitorTick = 10ms;

// Cancellations requested so far, by any source: the monitor looks through the waiting bodies
// only after one. Part of the scheduler's state, like the pool.
constinit std::atomic<std::uint64_t> cancellationCount{0};

}  // namespace

void noteCancellation() noexcept { cancellationCount.fetch_add(1, std::memory_order_release); }

// Only the waits hold the monitor's lock; the rounds' work takes the pool's locks as it needs.
// The monitor's bookkeeping lives in the workers' slots, which the pool (reachable from its
// static pointer) owns: a leak checker that looks at the process as it exits finds it there.
void PoolMonitor::run() {
  if (!awaitBegin()) return;
  auto nextTick = Clock::now() + kMonitorTick;
  for (;;) {
    const bool tick = awaitRound(nextTick);
    bool progress = false;
    if (tick) {
      nextTick = Clock::now() + kMonitorTick;
      progress = rescueOnTick();
    }
    // The rest in a round of its own right after, unless the system refuses threads.
    if (pool_.serveWaitingBodies(tick)) poke();
    if (tick) pool_.unstickQueuedWork(progress);
  }
}

void PoolMonitor::begin(bool started) noexcept {
  {
    const Base::MutexLock lock(mutex_);
    started_ = started;
    abandoned_ = !started;
  }
  wake_.notify_all();
}

void PoolMonitor::poke() noexcept {
  {
    const Base::MutexLock lock(mutex_);
    poked_ = true;
    parked_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

void PoolMonitor::unpark() noexcept {
  {
    const Base::MutexLock lock(mutex_);
    if (!parked_.load(std::memory_order_relaxed)) return;
    parked_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

// Waits for the pool's constructor to succeed or fail; false when it failed.
bool PoolMonitor::awaitBegin() {
  Base::MutexLock lock(mutex_);
  while (!started_ && !abandoned_) wake_.wait(lock.native());
  return !abandoned_;
}

// Sleeps while every worker does, then until the tick at `nextTick` or until bodies are set
// aside; says whether the tick has come. A park moves the tick to a whole one after it. The
// mark goes up before the look at the workers (see the class comment), and that look takes the
// workers' lock, so it is made without this one.
bool PoolMonitor::awaitRound(Clock::time_point& nextTick) {
  Base::MutexLock lock(mutex_);
  if (!poked_) {
    parked_.store(true, std::memory_order_relaxed);
    lock.unlock();
    const bool allAsleep = pool_.allAsleep();
    lock.lock();
    if (allAsleep) {
      while (parked_.load(std::memory_order_relaxed)) wake_.wait(lock.native());
      nextTick = Clock::now() + kMonitorTick;
    } else {
      parked_.store(false, std::memory_order_relaxed);
    }
  }
  while (!poked_) {
    if (wake_.wait_until(lock.native(), nextTick) == std::cv_status::timeout) break;
  }
  poked_ = false;
  return Clock::now() >= nextTick;
}

// The tick's rescue: the work of stuck threads moves on, the bodies on the shared stack go to
// their FIFOs if no thread made progress, and after a cancellation the waiting bodies that would
// end unrun go to the shared queue. Says whether any thread that runs steps finished an item
// since the last tick.
bool PoolMonitor::rescueOnTick() noexcept {
  const bool progress = pool_.rescueStuckWork();
  // Every thread that takes from the shared queue may be held by a step: its bodies go to their
  // FIFOs from here, so that bodies never wait for a step thread to take them there.
  if (!progress) pool_.setAsideSharedBodies();
  // Swept whenever a cancellation came, even with no body waiting as far as this thread has
  // seen: see WaitingBodies::setAside().
  const std::uint64_t cancellations = cancellationCount.load(std::memory_order_acquire);
  if (cancellations != cancellationsSeen_) pool_.releaseCancelledBodies();
  cancellationsSeen_ = cancellations;
  return progress;
}

}  // namespace Concurrency::internal
