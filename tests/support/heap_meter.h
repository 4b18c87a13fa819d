#pragma once

// A meter of the heap, for tests that check that memory comes back: an executable that links
// heap_meter.cpp has the global operator new and delete replaced with ones that count the blocks
// and bytes live. A block that the task library's state caches hold free counts as returned: it
// is there for the next state, and the caches let it go with their thread. Safe from any thread.
#include <cstdint>

namespace Concurrency::testing {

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

}  // namespace Concurrency::testing
