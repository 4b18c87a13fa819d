#include "threadmanager/concurrency/internal/platform.h"

// The system-specific pieces of the layer (platform.h), for Linux and on the standard library
// alone.
//
// Which implementation each piece takes: the system's where the build is for it and
// THREADMANAGER_PORTABLE is not set, the standard library's otherwise.
#if defined(__linux__) && !defined(THREADMANAGER_PORTABLE)
#define THREADMANAGER_LINUX 1
#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// fork() belongs to the system, not to the build: a portable build on a system that forks is
// forked all the same, so it registers its fork handlers too, and only a system without fork()
// takes the fallback, which has nothing to handle.
#if defined(__unix__) || defined(__APPLE__)
#define THREADMANAGER_FORK 1
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <thread>

namespace Concurrency::internal {

#if defined(THREADMANAGER_FORK)

bool atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return pthread_atfork(prepare, parent, child) == 0;
}

#else

bool atFork(void (*)(), void (*)(), void (*)()) noexcept { return false; }

#endif

#if defined(THREADMANAGER_LINUX)

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// The kernel never reads the word for a wake.
void futexWakeAddress(const void* address) noexcept {
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

unsigned usableProcessors() noexcept {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

void setTimerSlack(std::chrono::nanoseconds slack) noexcept {
  static_cast<void>(prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count()), 0, 0, 0));
}

void spinFor(std::chrono::nanoseconds duration) noexcept {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    // Eight hints between looks at the clock: one hint takes 10 to 140 cycles, depending on
    // the processor, a look at the clock a few dozen.
    for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  } while (std::chrono::steady_clock::now() < end);
}

#else

namespace {

// The futex calls on std::atomic wait and notify. A waiter cannot sleep on the word itself:
// futexWakeAddress() is called on words that may be gone, and std::atomic offers no notify
// that does not name a live object. So every word maps by its address to one of a fixed set
// of wake counters that never go away, and a waiter sleeps on its word's counter: it reads the
// counter, then checks its word, then waits for the counter to move from what it read. A waker
// has changed the word before it bumps the counter (a release), so a waiter that read the
// bumped counter sees the change, and one that read the counter before the bump is woken by
// the notify that follows it. Words that share a counter wake each other's waiters, which see
// that as returning for no reason. The table is the system's futex hash table, kept by the
// process here; it holds no state of any caller's. The standard library's wait may spin a
// little before it sleeps, which CompactMutex's own code never does.
struct alignas(64) WakeCounter {
  std::atomic<std::uint32_t> wakes{0};
};

constexpr std::size_t kWakeCounters = 64;

WakeCounter& counterFor(const void* address) noexcept {
  static std::array<WakeCounter, kWakeCounters> counters;
  return counters[std::hash<const void*>{}(address) % kWakeCounters];
}

}  // namespace

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  std::atomic<std::uint32_t>& wakes = counterFor(&word).wakes;
  const std::uint32_t seen = wakes.load(std::memory_order_acquire);
  if (word.load(std::memory_order_relaxed) != expected) return;
  wakes.wait(seen, std::memory_order_acquire);
}

void futexWake(std::atomic<std::uint32_t>& word, int /*count*/) noexcept {
  futexWakeAddress(&word);
}

// Every waiter on the counter is woken: waking only one might pick a waiter on another word.
void futexWakeAddress(const void* address) noexcept {
  std::atomic<std::uint32_t>& wakes = counterFor(address).wakes;
  wakes.fetch_add(1, std::memory_order_release);
  wakes.notify_all();
}

unsigned usableProcessors() noexcept { return std::max(1U, std::thread::hardware_concurrency()); }

void spinFor(std::chrono::nanoseconds duration) noexcept {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

void setTimerSlack(std::chrono::nanoseconds /*slack*/) noexcept {}

#endif

}  // namespace Concurrency::internal
