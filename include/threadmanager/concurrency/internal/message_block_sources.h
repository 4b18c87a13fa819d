#pragma once

// What a message block target keeps of the sources linked to it: the machinery behind
// Concurrency::ITarget, kept out of message_blocks.h so that its reader meets the blocks first.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/compact_mutex.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/timer_core.h"

namespace Concurrency::internal {

// The sources linked to one target (timer cores), and the count of deliveries to it in
// progress, so that the target's destruction can stop every source delivering to it and wait
// for the deliveries that have begun (ITarget::unlinkSources()).
//
// A target is nearly always fed by one timer, so the first source has a place of its own and
// linking it allocates nothing; only further ones take the vector, made on first need. No
// source is in more_ while first_ is empty.
//
// Thread safety: every member may be called from any thread; the sources are guarded by
// mutex_, the count is an atomic. The sources call add(), remove(), beginDelivery() and
// endDelivery(); the target calls detachAll(), once it is being destroyed.
template <class T>
class TargetSources {
 public:
  TargetSources() = default;
  TargetSources(const TargetSources&) = delete;
  TargetSources& operator=(const TargetSources&) = delete;
  ~TargetSources() = default;

  // Stops every source delivering to `target`, the target that owns these sources, and returns
  // once the deliveries in progress have ended. The sources' references are dropped before the
  // wait: a timer closed inside a delivery to this target waits for them, and the delivery for
  // its callback. Once every source is detached no delivery can begin, so a count found at zero
  // stays there and is marked with a plain store; the mark makes a second call return at once.
  void detachAll(const ITarget<T>* target) noexcept {
    if ((deliveries_.load(std::memory_order_relaxed) & kWaiting) != 0) return;
    {
      RefPtr<TimerCore<T>> first;
      std::unique_ptr<Sources> more;
      {
        const CompactMutexLock lock(mutex_);
        first = std::move(first_);
        more = std::move(more_);
      }
      if (first) first->detach(target);
      if (more) {
        for (const auto& source : *more) source->detach(target);
      }
    }
    if (deliveries_.load(std::memory_order_acquire) == 0) {
      deliveries_.store(kWaiting, std::memory_order_relaxed);
      return;
    }
    std::uint32_t delivering = deliveries_.fetch_or(kWaiting, std::memory_order_acquire) | kWaiting;
    while ((delivering & ~kWaiting) != 0) {
      futexWait(deliveries_, delivering);
      delivering = deliveries_.load(std::memory_order_acquire);
    }
  }

  // Takes over the caller's reference, so that linking costs one count of the core, not three.
  void add(RefPtr<TimerCore<T>> source) {
    const CompactMutexLock lock(mutex_);
    if (!first_) {
      first_ = std::move(source);
      return;
    }
    if (first_ == source) return;
    if (!more_) more_ = std::make_unique<Sources>();
    if (std::find(more_->begin(), more_->end(), source) == more_->end()) {
      more_->push_back(std::move(source));
    }
  }

  // Called by a source as it begins a delivery here, under the source's mutex: a destruction
  // that has detached every source under their mutexes sees each delivery begun before that.
  void beginDelivery([[maybe_unused]] const TimerCore<T>& source) noexcept
      TM_REQUIRES(source.mutex()) {
    deliveries_.fetch_add(1, std::memory_order_relaxed);
  }

  // The delivery's last touch of the target, which may be destroyed as soon as it sees the
  // count drop: the wake only names the address of the count (see futexWakeAddress()).
  void endDelivery() noexcept {
    const void* word = &deliveries_;
    if ((deliveries_.fetch_sub(1, std::memory_order_acq_rel) & kWaiting) != 0) {
      futexWakeAddress(word);
    }
  }

  // A source that will not deliver here any more, so that a long-lived target fed by many
  // short-lived timers keeps none of them.
  void remove(const TimerCore<T>* source) noexcept TM_REQUIRES(source->mutex()) {
    const CompactMutexLock lock(mutex_);
    if (first_.get() == source) {
      first_ = {};
      if (more_ && !more_->empty()) {
        first_ = std::move(more_->back());
        more_->pop_back();
      }
      return;
    }
    if (!more_) return;
    const auto found = std::find_if(more_->begin(), more_->end(),
                                    [source](const auto& s) { return s.get() == source; });
    if (found == more_->end()) return;
    *found = std::move(more_->back());
    more_->pop_back();
  }

 private:
  using Sources = std::vector<RefPtr<TimerCore<T>>>;

  CompactMutex mutex_;
  // Deliveries in progress, and kWaiting once detachAll() has detached the sources.
  static constexpr std::uint32_t kWaiting = std::uint32_t{1} << 31;
  std::atomic<std::uint32_t> deliveries_{0};
  RefPtr<TimerCore<T>> first_ TM_GUARDED_BY(mutex_);
  std::unique_ptr<Sources> more_ TM_GUARDED_BY(mutex_);
};

}  // namespace Concurrency::internal
