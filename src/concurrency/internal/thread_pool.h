#pragma once

#include <cstddef>

#include "concurrency/internal/work_item.h"

namespace Concurrency::details {

// Figures of the default pool, for tests and benchmarks.
struct PoolStats {
  std::size_t threads;      // threads alive now
  std::size_t coreThreads;  // threads that never retire
  std::size_t maxThreads;   // bound on growth
};
[[nodiscard]] PoolStats poolStats() noexcept;

}  // namespace Concurrency::details
