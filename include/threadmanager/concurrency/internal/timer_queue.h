#pragma once

// The timer service's entries and the calls that arm and disarm them: one thread of the process
// fires every timer of the layer (timer_queue.cpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency::internal {

using TimerClock = std::chrono::steady_clock;

// What guards the service's bookkeeping in every TimerEntry, as clang's thread-safety analysis
// knows it: the lock of the process's timer service, which an entry cannot name, since it holds
// no pointer to the service. That lock holds this name along with its mutex; nothing else takes
// it, and nothing is stored in it.
struct TM_CAPABILITY("mutex") TimerServiceLock {};
inline constexpr TimerServiceLock timerServiceLock{};

// Something the timer service calls back when its due time has come.
//
// An entry is counted: its owner holds the reference that the count starts with, the timer
// service holds one while the entry is armed, the pool one while a delivery is queued or
// running, and whoever lets go of the last calls lastReleased(), which frees the entry. So an
// owner that is done with its entry lets go without waiting for anyone: a delivery queued
// behind other work finds the entry closed when it runs, and frees it then. A release is the
// holder's last touch of the entry.
class TimerEntry {
 private:
  // First, beside the vptr, so that `place` below fills the rest of the word.
  mutable std::atomic<std::uint32_t> refs_{1};

 public:
  // Where the entry is armed.
  enum class Place : std::uint8_t { none, wheel, far };
  Place place TM_GUARDED_BY(timerServiceLock) = Place::none;

  TimerEntry() = default;
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;

  void addRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

  // The acq_rel decrement makes every write of every former holder visible to lastReleased().
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const_cast<TimerEntry*>(this)->lastReleased();
    }
  }

  // Called on the timer thread, which serves every timer: it must return quickly and run no
  // user code. Other work goes to the pool as the item returned (null: nothing to do); the
  // service hands the items of one round to the pool in relays (see relayNext). `generation`
  // is the value passed to arm(); entries use it to ignore an arming that was stopped or
  // replaced after the service had taken it out to call it.
  //
  // The service's reference to the entry passes to the entry with this call: an entry that
  // returns an item keeps it for the pool, one that returns null releases it. Passing it on
  // spares two atomic operations per firing on the one thread that fires every timer.
  [[nodiscard]] virtual WorkItem* due(std::uint64_t generation) noexcept = 0;

  // A delivery that the service hands to the pool behind this entry's own: the item that
  // due() returned must, when it runs, take this (leaving null) and schedule it before it does
  // its own work. The service sets it only between a due() that returned an item and the
  // handing of that item to the pool. Relaying the deliveries of one round from one to the
  // next costs a worker one exchange on its own slot per delivery instead of a queue operation,
  // and keeps them off the queues that every worker shares.
  WorkItem* relayNext = nullptr;

  // The service's bookkeeping of where the entry is armed.
  std::uint64_t armedGeneration TM_GUARDED_BY(timerServiceLock) = 0;
  // The wheel tick the entry is due in.
  std::int64_t armedTick TM_GUARDED_BY(timerServiceLock) = 0;
  // Its place in the list of its wheel slot.
  ListLinks<TimerEntry> slotLinks TM_GUARDED_BY(timerServiceLock);
  // The entry's index in the heap of far timers.
  std::size_t heapSlot TM_GUARDED_BY(timerServiceLock) = 0;

 protected:
  ~TimerEntry() = default;

  // The last reference has gone: nothing holds the entry any more, and it may free itself.
  virtual void lastReleased() noexcept = 0;
};

// Arms `entry` to be called at `when` on the timer thread; an entry that is armed already is
// moved to the new time. The service holds a reference until then, or until disarm(), so an
// entry cannot go away while armed. Safe from any thread; never blocks for long.
// Throws std::bad_alloc, having changed nothing, when out of memory, and std::system_error, the
// same, when the first arming in a forked child cannot start the timer thread.
void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation);

// Takes `entry` out of the service, if armed, and hands back the service's reference (null if
// it was not armed), so that the caller can drop it outside its own locks. A call to due() that
// the timer thread has already begun is not stopped: the generation is there for that.
[[nodiscard]] RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept;

}  // namespace Concurrency::internal
