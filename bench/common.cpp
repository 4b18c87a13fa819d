#include "bench/common.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/task.h"

namespace bench {
namespace {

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
  return static_cast<unsigned>(Concurrency::internal::poolStats().coreThreads);
}

void warmUpOurPool() {
  Concurrency::create_task([] {}).wait();
}

}  // namespace bench
