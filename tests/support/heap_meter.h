#pragma once

// A meter of the heap, for tests that check that memory comes back: an executable that links
// heap_meter.cpp has the global operator new and delete replaced with ones that count the blocks
// and bytes live. A block that the task library's state caches hold free counts as returned: it
// is there for the next state, and the caches let it go with their thread. Safe from any thread.
#include <cstdint>

// clang++ links its sanitizer runtimes statically, and they define the global operator new and
// delete themselves, so that no executable can replace them: there the heap is not metered, and
// the tests that need the meter skip.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define THREADMANAGER_HEAP_UNMETERED 1
#endif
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

// Blocks and bytes handed out by operator new and not yet deleted, in this whole process, less
// what the state caches hold free.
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

}  // namespace Concurrency::testing
