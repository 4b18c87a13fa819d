#include "threadmanager/concurrency/fork.h"

// The count of forks behind the calling process (fork_generation()), kept by a fork handler of
// its own.

#include <atomic>

#include "threadmanager/concurrency/internal/platform.h"

namespace Concurrency {
namespace {

constinit std::atomic<std::uint64_t> forkGeneration{0};

// Runs in the child's only thread, where an atomic write is sound.
void countFork() noexcept { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Registered as the layer loads, before it has made a thread, so that every fork is seen.
[[maybe_unused]] const bool forkCounter = internal::atFork(nullptr, nullptr, countFork);

}  // namespace

std::uint64_t fork_generation() noexcept { return forkGeneration.load(std::memory_order_relaxed); }

}  // namespace Concurrency
