#pragma once

#include <chrono>

// Waiting on the processor, for a loop that looks at something again and again (a poll of
// many states at once, which no single event tells): a pause between looks that keeps the
// thread's time slice, where std::this_thread::yield() would hand it to whatever else is
// runnable while the caller still counts itself busy.
//
// Thread safety: safe from any thread.
namespace Concurrency {

// Waits about `duration` on the processor, with the processor's spin-wait hint between looks
// at the clock (x86 `pause`), which frees the core's resources to its sibling thread. For short
// waits only: shorter than what it costs to sleep and be woken. A duration of 0 or less
// returns after one look.
void spin_for(std::chrono::nanoseconds duration) noexcept;

}  // namespace Concurrency
