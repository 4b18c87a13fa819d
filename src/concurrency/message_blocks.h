#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "concurrency/internal/compact_mutex.h"
#include "concurrency/internal/ref_ptr.h"
#include "concurrency/internal/timer_core.h"

namespace Concurrency {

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
  using Sources = std::vector<details::RefPtr<details::TimerCore<T>>>;

  ITarget() = default;
  // For the layer's own targets, whose deliveries the timer thread makes (OnTimerThread).
  explicit ITarget(details::OnTimerThread) noexcept : onTimerThread_(true) {}

  // Called on the layer's threads, once per message; never twice at once by one source.
  virtual void receive(const T& message) = 0;

  // The sources' references are dropped before the wait: a timer closed inside a delivery to
  // this target waits for them, and the delivery for its callback. Once every source is
  // detached no delivery can begin, so a count found at zero stays there and is marked with a
  // plain store; the mark makes the base destructor's second call return at once.
  void unlinkSources() noexcept {
    if ((deliveries_.load(std::memory_order_relaxed) & kWaiting) != 0) return;
    {
      details::RefPtr<details::TimerCore<T>> first;
      std::unique_ptr<Sources> more;
      {
        std::lock_guard lock(sourcesMutex_);
        first = std::move(firstSource_);
        more = std::move(moreSources_);
      }
      if (first) first->detach(this);
      if (more) {
        for (const auto& source : *more) source->detach(this);
      }
    }
    if (deliveries_.load(std::memory_order_acquire) == 0) {
      deliveries_.store(kWaiting, std::memory_order_relaxed);
      return;
    }
    std::uint32_t delivering = deliveries_.fetch_or(kWaiting, std::memory_order_acquire) | kWaiting;
    while ((delivering & ~kWaiting) != 0) {
      details::futexWait(deliveries_, delivering);
      delivering = deliveries_.load(std::memory_order_acquire);
    }
  }

 private:
  friend class details::TimerCore<T>;

  [[nodiscard]] bool receivesOnTimerThread() const noexcept { return onTimerThread_; }

  // Takes over the caller's reference, so that linking costs one count of the core, not three.
  void addSource(details::RefPtr<details::TimerCore<T>> source) {
    std::lock_guard lock(sourcesMutex_);
    if (!firstSource_) {
      firstSource_ = std::move(source);
      return;
    }
    if (firstSource_ == source) return;
    if (!moreSources_) moreSources_ = std::make_unique<Sources>();
    if (std::find(moreSources_->begin(), moreSources_->end(), source) == moreSources_->end()) {
      moreSources_->push_back(std::move(source));
    }
  }

  // Called by a source, under its mutex, as it begins a delivery here: a destruction that has
  // detached every source under their mutexes sees each delivery begun before that.
  void beginDelivery() noexcept { deliveries_.fetch_add(1, std::memory_order_relaxed); }

  // The delivery's last touch of the target, which may be destroyed as soon as it sees the
  // count drop: the wake only names the address of the count (see futexWakeAddress()).
  void endDelivery() noexcept {
    const void* word = &deliveries_;
    if ((deliveries_.fetch_sub(1, std::memory_order_acq_rel) & kWaiting) != 0) {
      details::futexWakeAddress(word);
    }
  }

  // A source that will not deliver here any more, so that a long-lived target fed by many
  // short-lived timers keeps none of them. Called with the source's mutex held.
  void removeSource(const details::TimerCore<T>* source) noexcept {
    std::lock_guard lock(sourcesMutex_);
    if (firstSource_.get() == source) {
      firstSource_ = {};
      if (moreSources_ && !moreSources_->empty()) {
        firstSource_ = std::move(moreSources_->back());
        moreSources_->pop_back();
      }
      return;
    }
    if (!moreSources_) return;
    const auto found = std::find_if(moreSources_->begin(), moreSources_->end(),
                                    [source](const auto& s) { return s.get() == source; });
    if (found == moreSources_->end()) return;
    *found = std::move(moreSources_->back());
    moreSources_->pop_back();
  }

  // The sources that may deliver here. A target is nearly always fed by one timer, so the
  // first has a place of its own and linking it allocates nothing; only further ones take the
  // vector, made on first need. No source is in moreSources_ while firstSource_ is empty.
  details::CompactMutex sourcesMutex_;
  // Deliveries in progress here, and kWaiting once unlinkSources() has detached the sources.
  static constexpr std::uint32_t kWaiting = std::uint32_t{1} << 31;
  std::atomic<std::uint32_t> deliveries_{0};
  details::RefPtr<details::TimerCore<T>> firstSource_;  // guarded by sourcesMutex_
  std::unique_ptr<Sources> moreSources_;                // guarded by sourcesMutex_
  const bool onTimerThread_ = false;
};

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
  call(details::OnTimerThread tag, std::function<void(const T&)> callback)
      : ITarget<T>(tag), callback_(std::move(callback)) {
    if (!callback_) throw std::invalid_argument("call: empty callback");
  }
  ~call() override { this->unlinkSources(); }

 protected:
  void receive(const T& message) override {
    std::lock_guard lock(mutex_);
    callback_(message);
  }

 private:
  details::CompactMutex mutex_;
  const std::function<void(const T&)> callback_;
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
      : core_(details::RefPtr<details::TimerCore<T>>::adopt(
            new details::TimerCore<T>(delay_ms, std::move(value), repeating))) {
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
  // std::bad_alloc, and leaves the timer stopped, when the timer service is out of memory.
  void start() { core_->start(); }

  // Disarms it; a delivery already in progress still ends normally.
  void stop() noexcept { core_->stop(); }

 private:
  const details::RefPtr<details::TimerCore<T>> core_;
};

}  // namespace Concurrency
