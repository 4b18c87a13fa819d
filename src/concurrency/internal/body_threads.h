#pragma once

// The pool's body threads: threads that run waiting bodies only, started by the monitor for
// them, and how they sleep and retire.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "concurrency/internal/pool_worker.h"
#include "concurrency/internal/waiting_bodies.h"
#include "threadmanager/base/mutex.h"

namespace Concurrency::internal {

class ThreadPool;

// Body threads take the waiting bodies of the groups that hold fewer body threads than their
// share (WaitingBodies::takeOwn), so that bodies always have threads however many steps block,
// and run nothing else: whatever their bodies submit goes to the pool's shared queue. They live
// in slots of their own, which the monitor fills for waiting bodies (serve()), and each ends
// once no body has been left for it for the idle limit.
//
// Sleep: a body thread looks for a body under this class's lock before it parks, and whoever
// sets a body aside does so under the FIFOs' lock and then takes this one to wake a parked body
// thread (notifyOne()), so either the look sees the body or the setter sees the sleeper. A body
// thread counts as coming from its start until its first look, and while parked, since the
// wake it was given may still be on its way: the monitor starts new ones only for the bodies
// beyond those.
//
// Thread safety: notifyOne(), serve() and alive() are safe from any thread; run() is a body
// thread's. The lock is held around the look, the counts and the starts of threads, never
// around a body.
class BodyThreads {
 public:
  // The body threads' slots are slots[0, count).
  BodyThreads(ThreadPool& pool, WaitingBodies& waiting, Worker* slots, std::size_t count,
              std::chrono::nanoseconds idleLimit) noexcept
      : pool_(pool), waiting_(waiting), slots_(slots), count_(count), idleLimit_(idleLimit) {}
  BodyThreads(const BodyThreads&) = delete;
  BodyThreads& operator=(const BodyThreads&) = delete;

  // A body was set aside: wakes a parked body thread for it; false when none is parked.
  bool notifyOne() noexcept TM_EXCLUDES(mutex_);

  // For the monitor: gives the `bodies` that body threads could take now threads to run them,
  // the parked ones first, then new ones, at most `maxStarts` of those. True when more are
  // wanted than it started, and the system took every start: the caller runs another round.
  bool serve(std::size_t bodies, std::size_t maxStarts) noexcept TM_EXCLUDES(mutex_);

  // Body threads alive now.
  [[nodiscard]] std::size_t alive() const noexcept {
    return alive_.load(std::memory_order_relaxed);
  }

 private:
  void run(Worker& self);
  bool park(Worker& self) TM_EXCLUDES(mutex_);

  ThreadPool& pool_;
  WaitingBodies& waiting_;
  Worker* const slots_;
  const std::size_t count_;
  const std::chrono::nanoseconds idleLimit_;
  std::atomic<std::size_t> alive_{0};
  Base::Mutex mutex_;
  std::condition_variable wake_;
  std::size_t idle_ TM_GUARDED_BY(mutex_) = 0;      // parked
  std::size_t starting_ TM_GUARDED_BY(mutex_) = 0;  // started, not looking yet
};

}  // namespace Concurrency::internal
