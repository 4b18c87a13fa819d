#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "concurrency/internal/ref_ptr.h"
#include "concurrency/internal/work_item.h"

namespace Concurrency::details {

// Something the timer service calls back when its due time has come.
class TimerEntry : public RefCounted {
 public:
  // Called on the timer thread, which serves every timer: it must return quickly. The real
  // work goes to the pool as the item returned (null: nothing to do); the service hands every
  // item of one wake to the pool together, with one push and one wake. `generation` is the
  // value passed to arm(); entries use it to ignore an arming that was stopped or replaced
  // after the service had taken it out to call it.
  [[nodiscard]] virtual WorkItem* due(std::uint64_t generation) noexcept = 0;

  // The entry's place in the service's heap; the service's own, guarded by its mutex.
  static constexpr std::size_t kNotArmed = std::numeric_limits<std::size_t>::max();
  std::size_t heapSlot = kNotArmed;
};

using TimerClock = std::chrono::steady_clock;

// Arms `entry` to be called at `when` on the timer thread; an entry that is armed already is
// moved to the new time. The service holds a reference until then, or until disarm(), so an
// entry cannot go away while armed. Safe from any thread; never blocks for long.
void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation);

// Takes `entry` out of the service, if armed, and hands back the service's reference (null if
// it was not armed), so that the caller can drop it outside its own locks. A call to due() that
// the timer thread has already begun is not stopped: the generation is there for that.
[[nodiscard]] RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept;

}  // namespace Concurrency::details
