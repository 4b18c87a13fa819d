// Heap held per suspended coroutine, in the binary that counts the heap (see live_heap_bench.cpp
// for how it counts): the frame and the state of each coroutine awaiting an event's task; and
// per suspended coroutine job of a ThreadManager, everything the job holds while it waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/common.h"
#include "support/heap_meter.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/delay.h"
#include "threadmanager/utils/thread_manager.h"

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

// Heap held per suspended coroutine job, over two managers that run every job at once: the
// table's entry and copy of the job, the Task with its timeout, the running copy, the
// coroutine's frame and state, and what it awaits: an event's task shared by all (the job's own
// cost), or a delay of its own (the job and the delay that the coroutine jobs benchmark awaits),
// long enough for every job to reach it. Taken once every job has reached its co_await; then
// the jobs are let go, or their delays run out, and they are waited for.
void suspendedJobHeapOurs(benchmark::State& state, bool ownDelay) {
  using namespace std::chrono_literals;
  const std::int64_t jobs = bench::scaled(100'000);
  bench::warmUpOurPool();
  double bytes = 0;
  double blocks = 0;
  for (auto _ : state) {
    const Concurrency::task_completion_event<void> release;
    bench::Countdown reached(jobs);
    const Live start = liveHeap();
    {
      const auto perManager = static_cast<std::int32_t>(jobs / 2 + 1);
      Utils::ThreadManager first(Utils::ThreadManager::Settings{.timeout = 60s,
                                                                .busyPolling = false,
                                                                .maxRunningTasks = perManager,
                                                                .maxCoroutineJobs = perManager});
      Utils::ThreadManager second(Utils::ThreadManager::Settings{.timeout = 60s,
                                                                 .busyPolling = false,
                                                                 .maxRunningTasks = perManager,
                                                                 .maxCoroutineJobs = perManager});
      const Concurrency::task<void> awaited(release);
      for (std::int64_t i = 0; i < jobs; ++i) {
        (i % 2 == 0 ? first : second)
            .addTask(Utils::TaskType::Normal,
                     [&reached, awaited, ownDelay]() -> Concurrency::task<void> {
                       reached.arrive();
                       if (ownDelay) {
                         co_await Concurrency::create_delayed_task(5s);
                       } else {
                         co_await awaited;
                       }
                     });
      }
      reached.wait();
      const Live heap = liveHeap() - start;
      bytes += static_cast<double>(heap.bytes) / static_cast<double>(jobs);
      blocks += static_cast<double>(heap.blocks) / static_cast<double>(jobs);
      static_cast<void>(release.set());
      first.waitUntilIdle();
      second.waitUntilIdle();
    }
    state.SetIterationTime(1);
  }
  state.counters["heap_bytes_per_job"] =
      benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["heap_blocks_per_job"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK_CAPTURE(suspendedJobHeapOurs, event, false)
    ->Name("suspended_job_heap/event")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(suspendedJobHeapOurs, delay, true)
    ->Name("suspended_job_heap/delay")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(suspendedHeapOurs)
    ->Name("suspended_heap/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
