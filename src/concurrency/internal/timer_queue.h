#pragma once

#include <chrono>
#include <cstdint>

#include "concurrency/internal/ref_ptr.h"

namespace Concurrency::details {

// Something the timer service calls back when its due time has come.
class TimerEntry : public RefCounted {
 public:
  // Called on the timer thread, which serves every timer: it must return quickly (hand real
  // work to the pool). `generation` is the value passed to arm(); entries use it to ignore
  // an arming that was stopped or replaced.
  virtual void due(std::uint64_t generation) noexcept = 0;
};

using TimerClock = std::chrono::steady_clock;

// Arms `entry` to be called at `when` on the timer thread. The service holds a reference until
// then, so an entry cannot go away while armed. Safe from any thread; never blocks for long.
void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation);

}  // namespace Concurrency::details
