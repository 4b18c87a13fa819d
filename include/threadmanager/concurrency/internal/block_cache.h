#pragma once

// The per-thread caches of small blocks that the layer's shared states are allocated from.

#include <cstddef>

namespace Concurrency::internal {

// Memory for the layer's shared states (tasks, continuations, cancellation states):
// small blocks kept in a cache per thread, so that a state made on one thread and freed on
// another costs neither thread a trip through the general-purpose heap.
//
// A block comes from the cache of the thread that allocates it, which owns it from then on.
// Freed on its owner's thread, it goes back to that cache. Freed on another thread, it joins a
// short chain that thread keeps for the same owner and size, and the full chain goes onto the
// owner's list of returned blocks with one compare-exchange; the owner takes the whole list
// with one exchange when its own blocks of that size run out. Sizes up to kLargestCachedBlock
// are cached, in classes one granule apart; larger ones go straight to operator new. Each
// block carries a header of one granule (its owner).
//
// Bounds: a thread's cache keeps at most kFreeBytesPerThread of free blocks, all sizes
// together, and its list of returned blocks holds at most as much again (where several threads
// give back at once, each may pass it by one chain); beyond them, freed blocks go back to
// operator delete. So however many blocks a thread allocated, and whichever threads freed them,
// once they are all freed its cache holds at most twice kFreeBytesPerThread, headers included.
//
// Every block a cache holds was obtained from the global operator new, one block each, and goes
// back through the global operator delete when its cache lets it go. A cache is let go when its
// thread ends: its free blocks are deleted then, blocks it still owns are deleted when they are
// freed, and the cache itself once the last of them is gone.
//
// Built with THREADMANAGER_NO_BLOCK_CACHE defined, no thread keeps a cache: every block, header
// and all, comes from the global operator new and goes back to operator delete when it is
// freed, so that a count of the global heap sees each block as it is made and freed, at its
// size in the cached build.
//
// Thread safety: allocateBlock and freeBlock are safe from any thread, for any block: a block
// may be freed on a thread other than the one that allocated it. Built with AddressSanitizer,
// both go straight to the global operators, without a header, so that a use after free is
// caught.
inline constexpr std::size_t kLargestCachedBlock = 512;
// The header in front of each cached block, which its size includes.
inline constexpr std::size_t kBlockHeaderBytes = 16;
// What a thread's cache keeps free, and what its returned list holds at most (see above):
// enough for a burst of tasks from one thread to reuse the blocks of those that have ended,
// little next to what the tasks of such a burst cost while they wait.
inline constexpr std::size_t kFreeBytesPerThread = 256 * 1024;
// What a thread keeps free once it sleeps (trimFreeBlocks).
inline constexpr std::size_t kParkedFreeBytes = 16 * 1024;

[[nodiscard]] void* allocateBlock(std::size_t size);
// `size` is the size the block was allocated with.
void freeBlock(void* block, std::size_t size) noexcept;

// Hands the blocks that this thread has freed for other threads' caches back to their owners
// now rather than when the chain is full. The pool's threads call it before they park, so that
// no block waits with a thread that sleeps.
void returnFreedBlocks() noexcept;

// What returnFreedBlocks() does, and then also lets go of this thread's free blocks beyond
// kParkedFreeBytes, the returned ones included: for a thread that sleeps until there is work,
// so that memory that ended jobs gave back is not held by threads that do nothing. The pool's
// threads call it before they park.
void trimFreeBlocks() noexcept;

}  // namespace Concurrency::internal
