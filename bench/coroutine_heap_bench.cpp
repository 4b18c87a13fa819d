// Heap held per suspended coroutine, in the binary that counts the heap (see live_heap_bench.cpp
// for how it counts): the frame and the state of each coroutine awaiting an event's task.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/common.h"
#include "concurrency/coroutine.h"
#include "support/heap_meter.h"

namespace {

using Concurrency::testing::Live;
using Concurrency::testing::liveHeap;

Concurrency::task<int> suspended(Concurrency::task<int> awaited, bench::Countdown& reached) {
  reached.arrive();
  co_return co_await awaited;
}

// Heap held per suspended coroutine: each awaits one event's task, which is set once the
// figure is taken. The vector that holds the tasks is reserved before the meter starts.
void suspendedHeapOurs(benchmark::State& state) {
  const std::int64_t coroutines = bench::scaled(100'000);
  bench::warmUpOurPool();
  double bytes = 0;
  double blocks = 0;
  for (auto _ : state) {
    const Concurrency::task_completion_event<int> event;
    const Concurrency::task<int> awaited(event);
    bench::Countdown reached(coroutines);
    std::vector<Concurrency::task<int>> waiting;
    waiting.reserve(static_cast<std::size_t>(coroutines));
    const Live start = liveHeap();
    for (std::int64_t i = 0; i < coroutines; ++i) waiting.push_back(suspended(awaited, reached));
    reached.wait();
    const Live heap = liveHeap() - start;
    bytes += static_cast<double>(heap.bytes) / static_cast<double>(coroutines);
    blocks += static_cast<double>(heap.blocks) / static_cast<double>(coroutines);
    event.set(1);
    for (const Concurrency::task<int>& t : waiting) t.wait();
    state.SetIterationTime(1);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["heap_blocks_per_task"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(suspendedHeapOurs)
    ->Name("suspended_heap/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
