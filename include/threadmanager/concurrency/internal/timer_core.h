#pragma once

// The state behind Concurrency::timer: what message_blocks.h needs to define its timers, kept
// out of the public header so that its reader meets the blocks first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/compact_mutex.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/timer_queue.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency {

template <class T>
class ITarget;

namespace internal {

// Tags the targets whose deliveries the timer thread makes itself, instead of the pool: the
// layer's own, whose callback is short, never blocks and runs no user code (the delays and
// timeouts of delay.h). Their deliveries therefore reach them whatever the pool's threads are
// doing.
struct OnTimerThread {};

// The state of a timer: its settings, its arming, and its link to a target. A block of its own,
// counted (TimerEntry): the timer object holds the first reference, the timer service one while
// it is armed, the pool one while a delivery is queued or running, and the linked target one.
// Closing the core (the timer's destructor) takes it out of the timer service and out of its
// target, makes every delivery that has not begun do nothing, waits for a delivery that is
// running on another thread, and lets go: a delivery still queued behind other work frees the
// core when it runs, so no timer's destruction waits for anything but its own callback. A
// target waits for deliveries to it on a count of its own, not on the core, so that a timer
// closed inside its target's callback, which cannot wait for the delivery it is part of, never
// waits for that target either.
//
// The core is its own delivery work item, so a firing allocates nothing. The item is queued at
// most once at a time: a firing while it is still queued (the timer was stopped and restarted
// in between) only moves the queued delivery to the newer arming, which is what the older one
// would have left to the newer one anyway, as a delivery for a replaced arming does nothing. A
// target tagged OnTimerThread is delivered to by the timer thread inside due() instead.
//
// Thread safety: every member may be called from any thread, close() by the owner only; the
// settings, the target and the delivery state are guarded by mutex_, except what the timer
// thread reads in due() (the generation, the queued word, the target's kind), which are atomics.
template <class T>
class TimerCore final : public TimerEntry, public WorkItem {
 public:
  TimerCore(unsigned int delayMs, T value, bool repeating)
      : delay_(delayMs), value_(std::move(value)), repeating_(repeating) {}

  // Cores are made and freed as often as timers, often on different threads: the layer's block
  // caches serve them, as they serve task states.
  static void* operator new(std::size_t size) { return allocateBlock(size); }
  static void operator delete(void* block, std::size_t size) noexcept { freeBlock(block, size); }

  void start() {
    const CompactMutexLock lock(mutex_);
    if (closed_ || running_) return;
    due_ = TimerClock::now() + delay_;
    arm(due_, RefPtr<TimerEntry>::share(this), nextGeneration());
    running_ = true;  // only once armed: an arming that throws leaves the timer stopped
  }

  void stop() noexcept {
    RefPtr<TimerEntry> armed;  // dropped after the lock
    const CompactMutexLock lock(mutex_);
    if (!running_) return;
    running_ = false;
    nextGeneration();  // a due() or delivery already on its way does nothing
    armed = disarm(*this);
  }

  // The timer is going away: no delivery starts from now on, and one in progress on another
  // thread has ended when this returns. Called from inside the callback of this core's own
  // delivery, it does not wait for it: that delivery holds its own reference to the core.
  void close() noexcept {
    RefPtr<TimerEntry> armed;  // the service's, dropped after the lock
    const CompactMutexLock lock(mutex_);
    closed_ = true;
    nextGeneration();
    // A timer that is not running is not armed (a one-shot timer that has fired, most often),
    // so the timer service, whose lock every arming thread takes, is left alone.
    if (std::exchange(running_, false)) armed = disarm(*this);
    waitForDelivery([](const Delivery* delivery) { return delivery != nullptr; });
    forget(std::exchange(target_, nullptr));
  }

  // Makes `target` the one target and has it remember this core.
  void link(ITarget<T>* target) {
    const CompactMutexLock lock(mutex_);
    target->addSource(RefPtr<TimerCore>::share(this));
    forget(std::exchange(target_, target));
    toTimerThread_.store(target->receivesOnTimerThread(), std::memory_order_relaxed);
  }

  // Detaches `target`, after a delivery to it in progress (on another thread) has ended.
  void unlink(ITarget<T>* target) noexcept {
    const CompactMutexLock lock(mutex_);
    waitForDelivery([target](const Delivery* delivery) {
      return delivery != nullptr && delivery->target == target;
    });
    if (target_ == target) target_ = nullptr;
    forget(target);
  }

  // For a target that is being destroyed, which has taken this core off its list itself and
  // waits for its deliveries on its own: stops delivering to it, without waiting.
  void detach(const ITarget<T>* target) noexcept {
    const CompactMutexLock lock(mutex_);
    if (target_ == target) target_ = nullptr;
  }

  // The lock under which the core tells its target of a delivery's start and forgets a
  // target: what the target's own bookkeeping of its sources and deliveries relies on.
  [[nodiscard]] const CompactMutex& mutex() const noexcept TM_RETURN_CAPABILITY(mutex_) {
    return mutex_;
  }

  // On the timer thread, which fires every timer. A target of the layer's own (OnTimerThread)
  // is delivered to here and now; every other delivery goes to the pool, so that a slow target
  // never holds up other timers, and due() takes no lock, only the core's own atomics. The
  // timer service's reference becomes the pool's, until the delivery has run; deliver() checks
  // the generation under the lock, so a stop that comes after this look still holds. The
  // reference is dropped here only while a delivery already queued holds another, so that the
  // core of a user's timer, whose value may be a user's object, is never freed on this thread.
  [[nodiscard]] WorkItem* due(std::uint64_t generation) noexcept override {
    if (generation == generation_.load(std::memory_order_relaxed) &&
        toTimerThread_.load(std::memory_order_relaxed) && deliverOnTimerThread(generation)) {
      return nullptr;
    }
    if (queued_.exchange(generation, std::memory_order_acq_rel) == 0) return this;
    this->release();
    return nullptr;
  }

  // On a pool thread: the queued delivery. The relayed delivery goes back to the pool before
  // this one runs, so that a callback that blocks holds up no other timer of its round (a
  // worker stuck in it has its next item moved on by the pool's monitor). Taking relayNext
  // before clearing queued_ keeps the next due() from setting it while it is read here.
  void execute() noexcept override {
    const RefPtr<TimerCore> self = RefPtr<TimerCore>::adopt(this);  // the pool's reference
    if (WorkItem* relayed = std::exchange(this->relayNext, nullptr)) schedule(relayed);
    const std::uint64_t generation = queued_.exchange(0, std::memory_order_acq_rel);
    const CompactMutexLock lock(mutex_);
    deliver(generation);
  }

 protected:
  void lastReleased() noexcept override { delete this; }

 private:
  // A delivery in progress: its target and the thread that runs it. It lives on that thread's
  // stack, so that a timer pays for one pointer to it, not for both fields.
  struct Delivery {
    ITarget<T>* target;
    std::thread::id thread;
  };

  // On the timer thread, holding the service's reference: delivers to a target tagged
  // OnTimerThread and drops the reference, which may be the last one then: such a core holds
  // nothing of a user's. Returns false, having done nothing, when the target has been replaced
  // by one that must receive on the pool since link() looked.
  [[nodiscard]] bool deliverOnTimerThread(std::uint64_t generation) noexcept {
    const RefPtr<TimerCore> self = RefPtr<TimerCore>::adopt(this);  // the service's reference
    CompactMutexLock lock(mutex_);
    if (target_ != nullptr && !target_->receivesOnTimerThread()) {
      lock.unlock();
      this->addRef();  // the service's reference again, which due() goes on with
      return false;
    }
    deliver(generation);
    return true;
  }

  // Releases mutex_ around the callback, and holds it again on return. The caller holds a
  // reference to the core throughout, so the core outlives a callback that closes its timer.
  // The target is told of the delivery's start under the lock, so that its destruction, which
  // detaches it from this core under the same lock, either prevents the delivery or waits for
  // it; its end is the delivery's last touch of the target.
  void deliver(std::uint64_t generation) noexcept TM_REQUIRES(mutex_) {
    if (generation != generation_.load(std::memory_order_relaxed) || !running_) return;
    if (!repeating_) running_ = false;
    ITarget<T>* target = target_;
    if (target != nullptr) {
      Delivery delivery{target, std::this_thread::get_id()};
      delivery_ = &delivery;
      target->beginDelivery(*this);
      mutex_.unlock();
      send(*target);
      target->endDelivery();
      mutex_.lock();
      delivery_ = nullptr;
      deliveries_.store(deliveries_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (std::exchange(deliveryWaiters_, false)) futexWakeAll(deliveries_);
    }
    if (repeating_ && running_ && generation == generation_.load(std::memory_order_relaxed)) {
      due_ += delay_;
      arm(due_, RefPtr<TimerEntry>::share(this), generation);
    }
  }

  void send(ITarget<T>& target) noexcept;

  // A new arming or a stop: whatever the former generation queued does nothing.
  std::uint64_t nextGeneration() noexcept TM_REQUIRES(mutex_) {
    const std::uint64_t next = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(next, std::memory_order_relaxed);
    return next;
  }

  // Has `former` forget this core, unless it is still the target. Needs `former` alive: a
  // target outlives every core linked to it.
  void forget(ITarget<T>* former) noexcept TM_REQUIRES(mutex_) {
    if (former != nullptr && former != target_) former->removeSource(this);
  }

  // Waits while `busy` holds of the delivery in progress (null: none), unless the delivery is
  // this thread's own (a target that unlinks itself from inside its callback): waiting would
  // never end. Releases mutex_ while it sleeps. The count of ended deliveries is read under the
  // lock before it is released, so an end that comes before the sleep makes the sleep return at
  // once; deliver() pays for a wake only when told here that somebody waits.
  template <class Busy>
  void waitForDelivery(Busy busy) noexcept TM_REQUIRES(mutex_) {
    if (delivery_ != nullptr && delivery_->thread == std::this_thread::get_id()) return;
    while (busy(static_cast<const Delivery*>(delivery_))) {
      const std::uint32_t ended = deliveries_.load(std::memory_order_relaxed);
      deliveryWaiters_ = true;
      mutex_.unlock();
      futexWait(deliveries_, ended);
      mutex_.lock();
    }
  }

  // First, next to the timer service's bookkeeping in TimerEntry: firing touches these and
  // those only, so a burst of firings misses the cache as little as it can.
  // Changes on every start and stop; written under mutex_, read without it by due().
  std::atomic<std::uint64_t> generation_{0};
  // The arming the queued delivery is for, 0 while this core is not in the pool's queues
  // (generations start at 1). Set by due(), cleared by execute().
  std::atomic<std::uint64_t> queued_{0};

  // Every timer allocates a core, so its fields are ordered to leave no padding.
  CompactMutex mutex_;
  // Deliveries ended, as a futex word for waitForDelivery(); written under mutex_.
  std::atomic<std::uint32_t> deliveries_{0};
  ITarget<T>* target_ TM_GUARDED_BY(mutex_) = nullptr;
  // The delivery in progress, if any, on the stack of the thread that runs it.
  Delivery* delivery_ TM_GUARDED_BY(mutex_) = nullptr;
  TimerClock::time_point due_ TM_GUARDED_BY(mutex_);
  const std::chrono::milliseconds delay_;
  const T value_;
  const bool repeating_;
  bool running_ TM_GUARDED_BY(mutex_) = false;  // while false, the service holds no arming
  bool closed_ TM_GUARDED_BY(mutex_) = false;
  bool deliveryWaiters_ TM_GUARDED_BY(mutex_) = false;  // a thread sleeps in waitForDelivery()
  // Whether the target last linked is tagged OnTimerThread: a first filter for due(), which
  // checks the target itself under the lock.
  std::atomic<bool> toTimerThread_{false};
};

}  // namespace internal

template <class T>
void internal::TimerCore<T>::send(ITarget<T>& target) noexcept {
  try {
    target.receive(value_);
  } catch (...) {  // NOLINT(bugprone-empty-catch): documented on call<T>
  }
}

}  // namespace Concurrency
