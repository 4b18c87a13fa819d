#pragma once

// A meter of the heap, for tests that check that memory comes back: an executable that links
// threadmanager_heap_meter has the global operator new and delete replaced with ones that count
// the blocks and bytes live. Such an executable links the layers with the block cache bypassed
// (support/CMakeLists.txt), so that each state of the task library counts from when it is made
// until it is freed; with the caches at work, a block they hold free counts as live. Safe from
// any thread.
#include <cstdint>

#include "support/sanitizers.h"

// clang++ links its sanitizer runtimes statically, and they define the global operator new and
// delete themselves, so that no executable can replace them: there the heap is not metered, and
// the tests that need the meter skip.
#if defined(__clang__) && (defined(THREADMANAGER_TEST_ASAN) || defined(THREADMANAGER_TEST_TSAN) || \
                           defined(THREADMANAGER_TEST_MSAN))
#define THREADMANAGER_HEAP_UNMETERED 1
#endif

namespace Concurrency::testing {

#if defined(THREADMANAGER_HEAP_UNMETERED)
inline constexpr bool kHeapIsMetered = false;
#else
inline constexpr bool kHeapIsMetered = true;
#endif

// What is live now, or a difference of two such counts.
struct Live {
  std::int64_t blocks;
  std::int64_t bytes;
  friend Live operator-(Live a, Live b) { return {a.blocks - b.blocks, a.bytes - b.bytes}; }
  friend bool operator==(Live a, Live b) = default;
};

// Blocks and bytes handed out by operator new and not yet deleted, in this whole process.
[[nodiscard]] Live liveHeap() noexcept;

// While one lives, every operator new on the thread that made it throws std::bad_alloc, after
// the first `allowed` of them: for tests of what a failed allocation leaves behind, at each
// allocation point in turn. Other threads allocate as usual.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::int64_t allowed = 0) noexcept;
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();
};

// While one lives, the `nth` operator new on the thread that made it (1 for the next one) throws
// std::bad_alloc, and every other one allocates as usual: for trying each allocation point of a
// piece of work in turn, on the thread that does it, until `nth` is past the last one (failed()
// stays false then). Other threads allocate as usual. `beforeFailing`, if given, runs on that
// thread just before the failure, with allocations working again: for giving other threads time
// to act on what the failing work has published so far.
class FailingNthAllocation {
 public:
  explicit FailingNthAllocation(std::uint64_t nth, void (*beforeFailing)(void*) = nullptr,
                                void* context = nullptr) noexcept;
  FailingNthAllocation(const FailingNthAllocation&) = delete;
  FailingNthAllocation& operator=(const FailingNthAllocation&) = delete;
  ~FailingNthAllocation();

  // Whether the nth allocation has come, and failed.
  [[nodiscard]] bool failed() const noexcept;
};

// While one lives, the `nth` operator new on the thread that made it (1 for the next one) first
// runs `hook` with `context`, with allocations working, and then allocates as usual: for having
// something happen at each allocation point of a piece of work in turn, on the thread that does
// it, until `nth` is past the last one (ran() stays false then). Other threads are not hooked.
class HookAtNthAllocation {
 public:
  HookAtNthAllocation(std::uint64_t nth, void (*hook)(void*), void* context) noexcept;
  HookAtNthAllocation(const HookAtNthAllocation&) = delete;
  HookAtNthAllocation& operator=(const HookAtNthAllocation&) = delete;
  ~HookAtNthAllocation();

  [[nodiscard]] bool ran() const noexcept;
};

}  // namespace Concurrency::testing
