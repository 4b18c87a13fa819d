#include "concurrency/internal/body_threads.h"

// The body threads' life: start, run waiting bodies, park, retire.

#include <algorithm>

#include "concurrency/internal/thread_pool.h"
#include "threadmanager/concurrency/internal/block_cache.h"

namespace Concurrency::internal {

bool BodyThreads::notifyOne() noexcept {
  const Base::MutexLock lock(mutex_);
  if (idle_ == 0) return false;
  wake_.notify_one();
  return true;
}

bool BodyThreads::serve(std::size_t bodies, std::size_t maxStarts) noexcept {
  const Base::MutexLock lock(mutex_);
  const std::size_t coming = idle_ + starting_;
  // The parked body threads are woken for the bodies they may take: a wake per body set aside
  // may have reached fewer of them than bodies came at once.
  if (bodies > 0 && idle_ > 0) wake_.notify_all();
  if (bodies <= coming) return false;
  const std::size_t wanted = bodies - coming;
  const std::size_t limit = std::min(wanted, maxStarts);
  std::size_t started = 0;
  for (std::size_t i = 0; i < count_ && started < limit; ++i) {
    Worker& slot = slots_[i];
    if (slot.alive.load(std::memory_order_acquire)) continue;
    ++starting_;
    if (!slot.start(alive_, [this, &slot] { run(slot); })) {
      --starting_;
      break;
    }
    ++started;
  }
  return started == maxStarts && wanted > started;
}

void BodyThreads::run(Worker& self) {
  pool_.adopt(self);
  {
    const Base::MutexLock lock(mutex_);
    --starting_;
  }
  for (;;) {
    BodyGroup* group = nullptr;
    if (WorkItem* item = waiting_.takeOwn(group)) {
      self.execute(item);
      waiting_.endOwn(group);
      continue;
    }
    trimFreeBlocks();  // so that no block of ended work waits while this thread sleeps
    if (!park(self)) return;
  }
}

// Sleeps until a waiting body may be for this thread; false once the thread has retired, after
// the idle limit without one.
bool BodyThreads::park(Worker& self) {
  Base::MutexLock lock(mutex_);
  for (;;) {
    if (waiting_.hasBodyForBodyThread()) return true;
    ++idle_;
    const bool timedOut = wake_.wait_for(lock.native(), idleLimit_) == std::cv_status::timeout;
    --idle_;
    if (timedOut && !waiting_.hasBodyForBodyThread()) {
      alive_.fetch_sub(1, std::memory_order_relaxed);
      self.alive.store(false, std::memory_order_release);
      return false;
    }
  }
}

}  // namespace Concurrency::internal
