#pragma once

// Everything in the layer that needs a particular system or processor, behind one small
// interface. platform.cpp implements it twice: on Linux (futexes, the affinity mask, timer
// slack), and on the standard library alone, which any other system gets, and which the CMake
// option THREADMANAGER_PORTABLE forces everywhere so that CI builds and tests it. Nothing here is
// inline and this header includes no system header: the installed headers are the same
// whichever implementation the library was built with, and a program compiled against them
// cannot disagree with the library about how threads sleep.
//
// Every function is safe from any thread.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace Concurrency::internal {

// Sleeps while `word` holds `expected`: returns once another thread has changed it and called
// futexWake() or futexWakeAddress() on it, or at once if it does not hold `expected` any more.
// It may also return for no reason, so callers check their condition again. The comparison and
// the sleep are one step: a change and wake that come between the caller's last look and this
// call are not lost.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes up to `count` threads sleeping in futexWait() on `word` (the standard-library
// implementation may wake more, which they see as returning for no reason).
void futexWake(std::atomic<std::uint32_t>& word, int count) noexcept;

inline void futexWakeAll(std::atomic<std::uint32_t>& word) noexcept { futexWake(word, INT_MAX); }

// Wakes one thread sleeping in futexWait() on the word at `address`, which may have been
// destroyed since the caller's last change to it: a wake only names the address and never
// reads or writes the word, so the owner of a count may free it as soon as it sees it drop.
void futexWakeAddress(const void* address) noexcept;

// The processors this process may run on: under a CPU set (taskset, a container's cpuset) that
// is fewer than the machine has. The standard library knows only the machine's count. At
// least 1.
[[nodiscard]] unsigned usableProcessors() noexcept;

// Waits about `duration` on the processor, without giving it away: a loop on the steady clock
// with the processor's spin-wait hint between looks (x86 `pause`), which frees the core's
// resources to its sibling thread. The standard library's version loops on the clock alone.
// For bounded waits only, shorter than what it costs to sleep and be woken.
void spinFor(std::chrono::nanoseconds duration) noexcept;

// Has the system call `prepare` in the thread that calls fork(), before the fork, then `parent`
// in the parent and `child` in the child's only thread, after it, around every fork() from now
// on; handlers registered later run their `prepare` earlier and their others later, so that
// each service's handlers bracket those of the services registered before it. `child` runs where
// only async-signal-safe calls are sound. Any of the three may be null, for nothing to do then.
// Returns false where the system has no fork() or refused the registration (out of memory).
// Handlers stay registered for the process's life.
bool atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// Lets the calling thread's timed sleeps end up to `slack` late, where the system gathers
// wake-ups that way (Linux, whose default slack is longer); elsewhere, or on failure, does
// nothing.
void setTimerSlack(std::chrono::nanoseconds slack) noexcept;

}  // namespace Concurrency::internal
