#pragma once

// Timer message blocks: timer, a source that sends a value after a delay or at every period,
// and call, a target that runs a function for each message; ITarget is their common base.

#include <functional>
#include <stdexcept>
#include <utility>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/compact_mutex.h"
#include "threadmanager/concurrency/internal/message_block_sources.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/timer_core.h"

namespace Concurrency {

// The base of every target, defined below the blocks.
template <class T>
class ITarget;

// A target that calls a function for every message it receives. Calls are serialised, on the
// layer's threads. A callback that throws loses its exception (there is nobody to give it to),
// like a task whose exception nobody retrieves.
//
// Lifetime: destroying the call unlinks it from its sources and waits until a delivery in
// progress on another thread has returned; afterwards the function is never called again.
// It must not be destroyed from inside its own callback.
template <class T>
class call final : public ITarget<T> {
 public:
  explicit call(std::function<void(const T&)> callback) : callback_(std::move(callback)) {
    if (!callback_) throw std::invalid_argument("call: empty callback");
  }
  // For the layer's own use: a call whose callback the timer thread runs itself, ahead of every
  // later timer, whatever the pool is doing. The callback must be short, never block and run
  // no user code.
  call(internal::OnTimerThread tag, std::function<void(const T&)> callback)
      : ITarget<T>(tag), callback_(std::move(callback)) {
    if (!callback_) throw std::invalid_argument("call: empty callback");
  }
  ~call() override { this->unlinkSources(); }

 protected:
  void receive(const T& message) override {
    const internal::CompactMutexLock lock(mutex_);
    callback_(message);
  }

 private:
  // Serialises the calls of the callback.
  internal::CompactMutex mutex_;
  const std::function<void(const T&)> callback_ TM_GUARDED_BY(mutex_);
};

// A source that sends `value` to its target once `delay_ms` milliseconds after start(), or
// every `delay_ms` milliseconds when repeating. One timer service thread serves every timer;
// deliveries run on the pool.
//
// Thread safety: start, stop, link_target and unlink_target are safe from any thread.
// Lifetime: the destructor stops the timer and waits until a delivery in progress on another
// thread has ended, and for nothing else: a delivery already handed to the pool but not begun
// does nothing when it runs, and then frees what is left of the timer. No message is sent
// after it returns. It may run inside the target's own callback. A timer without a target
// drops its messages.
template <class T>
class timer {
 public:
  timer(unsigned int delay_ms, T value, ITarget<T>* target = nullptr, bool repeating = false)
      : core_(internal::RefPtr<internal::TimerCore<T>>::adopt(
            new internal::TimerCore<T>(delay_ms, std::move(value), repeating))) {
    if (target != nullptr) link_target(target);
  }
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;
  ~timer() { core_->close(); }

  // Makes `target` the one target; it replaces any other. Throws std::invalid_argument on null.
  void link_target(ITarget<T>* target) {
    if (target == nullptr) throw std::invalid_argument("timer::link_target: null target");
    core_->link(target);
  }

  void unlink_target(ITarget<T>* target) noexcept { core_->unlink(target); }

  // Arms the timer; the delay counts from here. No effect while it is running. Throws
  // std::bad_alloc, and leaves the timer stopped, when the timer service is out of memory, and
  // std::system_error when the system makes no thread for the timer service or for the pool
  // that delivers (the pool is made here, on the first use of the layer, rather than by the
  // first delivery, which could not report the failure).
  void start() {
    internal::requireScheduler();
    core_->start();
  }

  // Disarms it; a delivery already in progress still ends normally.
  void stop() noexcept { core_->stop(); }

 private:
  const internal::RefPtr<internal::TimerCore<T>> core_;
};

// A block that receives messages of type T from the sources linked to it (here, timers).
//
// Lifetime: a target remembers the sources linked to it, and counts the deliveries to it in
// progress. A derived class calls unlinkSources() first in its destructor, while it can still
// receive: each source then stops delivering to it, and the call returns once the deliveries in
// progress have ended, so no message arrives once the target is gone. A target must therefore
// not be destroyed from inside a delivery to it: that delivery is one of those it waits for.
template <class T>
class ITarget {
 public:
  ITarget(const ITarget&) = delete;
  ITarget& operator=(const ITarget&) = delete;
  virtual ~ITarget() { unlinkSources(); }

 protected:
  ITarget() = default;
  // For the layer's own targets, whose deliveries the timer thread makes (OnTimerThread).
  explicit ITarget(internal::OnTimerThread) noexcept : onTimerThread_(true) {}

  // Called on the layer's threads, once per message; never twice at once by one source.
  virtual void receive(const T& message) = 0;

  // Detaches every source and waits for the deliveries in progress (see the class comment).
  // The base destructor calls it again, which then returns at once.
  void unlinkSources() noexcept { sources_.detachAll(this); }

 private:
  friend class internal::TimerCore<T>;

  // What a linked source calls on its target; the bookkeeping is internal::TargetSources'.
  [[nodiscard]] bool receivesOnTimerThread() const noexcept { return onTimerThread_; }
  void addSource(internal::RefPtr<internal::TimerCore<T>> source) {
    sources_.add(std::move(source));
  }
  void beginDelivery(const internal::TimerCore<T>& source) noexcept TM_REQUIRES(source.mutex()) {
    sources_.beginDelivery(source);
  }
  void endDelivery() noexcept { sources_.endDelivery(); }
  void removeSource(const internal::TimerCore<T>* source) noexcept TM_REQUIRES(source->mutex()) {
    sources_.remove(source);
  }

  internal::TargetSources<T> sources_;
  const bool onTimerThread_ = false;
};

}  // namespace Concurrency
