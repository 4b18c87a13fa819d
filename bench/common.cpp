#include "bench/common.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "concurrency/internal/block_cache.h"
#include "concurrency/internal/thread_pool.h"
#include "concurrency/task.h"

namespace bench {
namespace {

// Benchmark-local meter state: whether counting is on, and the net bytes counted.
std::atomic<bool> heapCounting{false};
std::atomic<std::int64_t> heapBytes{0};
std::atomic<std::int64_t> heapBlocks{0};
// What the layer's state caches held free when the meter started.
Concurrency::details::CachedBlocks cachedAtStart{0, 0};

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (heapCounting.load(std::memory_order_relaxed)) {
    heapBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    heapBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* p = std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  if (heapCounting.load(std::memory_order_relaxed)) {
    heapBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    heapBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

void deallocate(void* p) noexcept {
  if (p == nullptr) return;
  if (heapCounting.load(std::memory_order_relaxed)) {
    heapBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    heapBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
  std::free(p);
}

// Keeps the heap from handing freed memory back to the system, and serves the benchmarks'
// large buffers from it. Without this, which runner pays for fresh pages depends on which of
// them last freed memory at the top of the heap: a runner that keeps its freed memory in
// caches of its own leaves the next one to fault in new pages, and a runner that returns
// everything hands the next one warm memory. With it, every runner after the first reuses
// warm memory, which is also what a long-running program sees.
const bool heapKeepsFreedMemory = [] {
  constexpr int kLarge = 1 << 30;
  return mallopt(M_TRIM_THRESHOLD, kLarge) == 1 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
}();

}  // namespace

double scale() noexcept {
  static const double factor = [] {
    const char* text = std::getenv("THREADMANAGER_BENCH_SCALE");
    if (text == nullptr) return 1.0;
    const double value = std::strtod(text, nullptr);
    return value > 0 ? value : 1.0;
  }();
  return factor;
}

std::int64_t scaled(std::int64_t fullSize) noexcept {
  return std::max<std::int64_t>(1, std::llround(static_cast<double>(fullSize) * scale()));
}

unsigned poolThreads() noexcept {
  return static_cast<unsigned>(Concurrency::details::poolStats().coreThreads);
}

void startHeapCount() noexcept {
  cachedAtStart = Concurrency::details::cachedBlocks();
  heapBytes.store(0, std::memory_order_relaxed);
  heapBlocks.store(0, std::memory_order_relaxed);
  heapCounting.store(true, std::memory_order_seq_cst);
}

HeapCount stopHeapCount() noexcept {
  heapCounting.store(false, std::memory_order_seq_cst);
  const Concurrency::details::CachedBlocks cached = Concurrency::details::cachedBlocks();
  return {heapBytes.load(std::memory_order_relaxed) + cachedAtStart.bytes - cached.bytes,
          heapBlocks.load(std::memory_order_relaxed) + cachedAtStart.blocks - cached.blocks};
}

void warmUpOurPool() {
  Concurrency::create_task([] {}).wait();
}

}  // namespace bench

// The bench binary's global allocation functions: plain malloc and free, plus the meter.
void* operator new(std::size_t size) { return bench::allocate(size); }
void* operator new[](std::size_t size) { return bench::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return bench::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { bench::deallocate(p); }
void operator delete[](void* p) noexcept { bench::deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { bench::deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { bench::deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { bench::deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { bench::deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { bench::deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { bench::deallocate(p); }
