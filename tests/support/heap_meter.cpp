/*
 * Replaces the global operator new and delete so that each block carries its requested size in a
 * header, from which two process-wide atomic counters are kept and later read as a pair. The
 * throwing forms of new go through one gate that consults thread-local switches before it
 * allocates; the nothrow forms skip the gate but are still counted. Small scope objects set those
 * switches in their constructors and clear them in their destructors, so each must be made, asked
 * and destroyed on the thread it is to affect. In an unmetered build the same interface does
 * nothing.
 */
#include "support/heap_meter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if !defined(THREADMANAGER_HEAP_UNMETERED)

namespace {

// Blocks and bytes handed out by operator new and not yet deleted, in this whole process.
std::atomic<std::int64_t> liveBlocks{0};
std::atomic<std::int64_t> liveBytes{0};

// Each block carries its size in front of it, in a header as large as the alignment it keeps.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  // The header is a whole alignment wide, so the address after it is as aligned as the raw one.
  // For aligned_alloc the total is rounded up to a multiple of the alignment: size 100 at
  // alignment 64 gives (100 + 64 + 63) / 64 * 64 = 192 bytes, the block starting at byte 64.
  const std::size_t header = alignment;
  void* raw =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(size + header)
          : std::aligned_alloc(alignment, (size + header + alignment - 1) / alignment * alignment);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  // Counts the size asked for, without header or rounding, which is the same number release()
  // subtracts.
  liveBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return static_cast<std::byte*>(raw) + header;
}

// `alignment` must equal the one given to allocate(), since it alone tells how far back the raw
// block starts. The size is read from the header before the memory is freed.
void release(void* block, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  void* raw = static_cast<std::byte*>(block) - alignment;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  liveBytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(raw)),
                      std::memory_order_relaxed);
  std::free(raw);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

// constinit rules out dynamic initialization, so operator new can read these switches however
// early a thread first allocates.
constinit thread_local bool failing = false;  // see FailingAllocations
// See FailingNthAllocation: the allocations still to come before the one that fails, while one
// is armed, and whether it has failed.
constinit thread_local std::int64_t allowedBeforeFailing = 0;
constinit thread_local bool nthArmed = false;
constinit thread_local std::uint64_t beforeNth = 0;
constinit thread_local bool nthFailed = false;
using FailureHook = void (*)(void*);
constinit thread_local FailureHook beforeNthFails = nullptr;
constinit thread_local void* beforeNthContext = nullptr;

// See HookAtNthAllocation: the allocations still to come before the hooked one, while one is
// armed, and whether the hook has run.
constinit thread_local bool hookArmed = false;
constinit thread_local std::uint64_t beforeHook = 0;
constinit thread_local bool hookRan = false;
constinit thread_local FailureHook hookAtNth = nullptr;
constinit thread_local void* hookContext = nullptr;

// The order matters: the hook runs first, and what it allocates comes back through this function,
// counting toward the failures below.
void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  if (hookArmed) {
    if (beforeHook == 0) {
      hookArmed = false;  // the hook's own allocations are not hooked
      hookRan = true;
      hookAtNth(hookContext);
    } else {
      --beforeHook;
    }
  }
  // With 2 allowed, the counter reads 2 and 1 for two successes, then 0 and below, so later calls
  // keep throwing until the scope ends.
  if (failing && allowedBeforeFailing-- <= 0) throw std::bad_alloc();
  if (nthArmed) {
    if (beforeNth == 0) {
      // Disarmed before the callback, so that neither its allocations nor later ones fail here.
      nthArmed = false;
      nthFailed = true;
      if (beforeNthFails != nullptr) beforeNthFails(beforeNthContext);
      throw std::bad_alloc();
    }
    --beforeNth;
  }
  if (void* block = allocate(size, alignment)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  // Raising the alignment to at least kPlain leaves room for the size in the header; the aligned
  // deletes repeat the same max to find it.
  return allocateOrThrow(size, std::max(kPlain, static_cast<std::size_t>(alignment)));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, std::max(kPlain, static_cast<std::size_t>(alignment)));
}
void operator delete(void* block) noexcept { release(block, kPlain); }
void operator delete[](void* block) noexcept { release(block, kPlain); }
// The size argument is ignored, as the header holds it.
void operator delete(void* block, std::size_t) noexcept { release(block, kPlain); }
void operator delete[](void* block, std::size_t) noexcept { release(block, kPlain); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block, kPlain); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block, kPlain); }
void operator delete(void* block, std::align_val_t alignment) noexcept {
  release(block, std::max(kPlain, static_cast<std::size_t>(alignment)));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  release(block, std::max(kPlain, static_cast<std::size_t>(alignment)));
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
  release(block, std::max(kPlain, static_cast<std::size_t>(alignment)));
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  release(block, std::max(kPlain, static_cast<std::size_t>(alignment)));
}

namespace Concurrency::testing {

FailingAllocations::FailingAllocations(std::int64_t allowed) noexcept {
  allowedBeforeFailing = allowed;
  failing = true;
}
FailingAllocations::~FailingAllocations() { failing = false; }

FailingNthAllocation::FailingNthAllocation(std::uint64_t nth, void (*beforeFailing)(void*),
                                           void* context) noexcept {
  beforeNthFails = beforeFailing;
  beforeNthContext = context;
  // An `nth` of 0 arms nothing; 3 lets two allocations pass and fails the third.
  nthArmed = nth > 0;
  beforeNth = nth > 0 ? nth - 1 : 0;
  nthFailed = false;
}
FailingNthAllocation::~FailingNthAllocation() { nthArmed = false; }
bool FailingNthAllocation::failed() const noexcept { return nthFailed; }

HookAtNthAllocation::HookAtNthAllocation(std::uint64_t nth, void (*hook)(void*),
                                         void* context) noexcept {
  hookAtNth = hook;
  hookContext = context;
  // A null hook is never armed, which is why the gate calls it unchecked.
  hookArmed = nth > 0 && hook != nullptr;
  beforeHook = nth > 0 ? nth - 1 : 0;
  hookRan = false;
}
HookAtNthAllocation::~HookAtNthAllocation() { hookArmed = false; }
bool HookAtNthAllocation::ran() const noexcept { return hookRan; }

Live liveHeap() noexcept {
  // Two separate loads: while other threads allocate, blocks and bytes may belong to slightly
  // different moments.
  return {liveBlocks.load(std::memory_order_relaxed), liveBytes.load(std::memory_order_relaxed)};
}

}  // namespace Concurrency::testing

#else

namespace Concurrency::testing {

Live liveHeap() noexcept { return {0, 0}; }
FailingAllocations::FailingAllocations(std::int64_t) noexcept {}
FailingAllocations::~FailingAllocations() = default;
FailingNthAllocation::FailingNthAllocation(std::uint64_t, void (*)(void*), void*) noexcept {}
FailingNthAllocation::~FailingNthAllocation() = default;
bool FailingNthAllocation::failed() const noexcept { return false; }
HookAtNthAllocation::HookAtNthAllocation(std::uint64_t, void (*)(void*), void*) noexcept {}
HookAtNthAllocation::~HookAtNthAllocation() = default;
bool HookAtNthAllocation::ran() const noexcept { return false; }

}  // namespace Concurrency::testing

#endif
