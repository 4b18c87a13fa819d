#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

// What every benchmark shares: workload sizes and a countdown to wait for many jobs at once.
//
// Each benchmark comes in a pair (or triple) registered as "<subject>/ours", "<subject>/tbb",
// "<subject>/asio", ... on the same workload, so one run of the binary measures us and the
// peers back to back; bench/report.sh turns the JSON into the ratio table.
namespace bench {

using Clock = std::chrono::steady_clock;

// Every workload size is multiplied by THREADMANAGER_BENCH_SCALE (default 1), never below 1,
// so CI runs the same code at a tiny size: THREADMANAGER_BENCH_SCALE=0.001.
[[nodiscard]] double scale() noexcept;
[[nodiscard]] std::int64_t scaled(std::int64_t fullSize) noexcept;

// The thread count given to the peers' pools: the same number of threads as our pool's core.
[[nodiscard]] unsigned poolThreads() noexcept;

// Counts arrivals down from `count`; wait() returns once every one has arrived. The arrival
// is one atomic decrement, and only the last one wakes the waiter.
class Countdown {
 public:
  explicit Countdown(std::int64_t count) noexcept : left_(count) {}
  void arrive() noexcept {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_all();
  }
  void wait() const noexcept {
    for (std::int64_t now = left_.load(std::memory_order_acquire); now != 0;
         now = left_.load(std::memory_order_acquire)) {
      left_.wait(now, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<std::int64_t> left_;
};

// Items per iteration as Google Benchmark's items_per_second, from which the report derives
// the time per item.
inline void setItems(benchmark::State& state, std::int64_t itemsPerIteration) {
  state.SetItemsProcessed(state.iterations() * itemsPerIteration);
  state.counters["items"] = static_cast<double>(itemsPerIteration);
}

// Runs one empty task on our pool and waits for it, so the pool's threads exist before a
// measurement starts.
void warmUpOurPool();

}  // namespace bench
