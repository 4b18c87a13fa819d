// The manager's lock taken for one short step by the threads that end jobs, the worker and the
// submitters: a few pauses of spinning before sleeping on it.
#pragma once

#include <chrono>

#include "threadmanager/base/mutex.h"
#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/spin_wait.h"

namespace Utils::internal {

// Holds the manager's lock for one short step, as Base::MutexLock does, but takes it spinning
// briefly first: the threads that end jobs, the worker and the submitters each hold it for a few
// table accesses, so a thread that finds it taken usually gets it within a few pauses, where
// sleeping on it would cost a wake-up for each hand-over of the lock.
class TM_SCOPED_CAPABILITY SpinningLock {
 public:
  explicit SpinningLock(Base::Mutex& m) TM_ACQUIRE(m) : mutex(m) {
    for (int look = 0; look < kLooks; ++look) {
      if (mutex.try_lock()) return;
      Concurrency::spin_for(std::chrono::nanoseconds(0));  // one round of pauses
    }
    mutex.lock();
  }
  ~SpinningLock() TM_RELEASE() { mutex.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  static constexpr int kLooks = 32;
  Base::Mutex& mutex;
};

}  // namespace Utils::internal
