// Heap held by one live timed job: its job has run, its timeout has not elapsed. Ours is a
// Utils::Task, which by then holds its cancellation state and the state of its job's race
// against the timeout (a job that completes disarms and frees its timer); the Asio reference's
// is a steady_timer with its pending wait and a std::stop_source.
// This binary counts the heap (tests/support/heap_meter.h), every thread's allocations, so each
// benchmark measures with nothing else running; the blocks and the bytes asked of operator new
// count, from the start of a measurement to its end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "bench/asio_reference_runner.h"
#include "bench/common.h"
#include "support/heap_meter.h"
#include "threadmanager/utils/task.h"

namespace {

using namespace std::chrono_literals;
using Concurrency::testing::Live;
using Concurrency::testing::liveHeap;

constexpr int kTimeoutSeconds = 10;

// Heap held per live timed job: Tasks built directly (as a worker builds them), each job run,
// each Task still held and its timeout not elapsed; the bytes still allocated, per Task. The
// vector that holds the Tasks is reserved before the meter starts.
void liveHeapOurs(benchmark::State& state) {
  const std::int64_t tasks = bench::scaled(10'000);
  bench::warmUpOurPool();
  double bytesPerTask = 0;
  double blocks = 0;
  for (auto _ : state) {
    bench::Countdown ran(tasks);
    std::vector<Utils::Task> live;
    live.reserve(static_cast<std::size_t>(tasks));
    const Live start = liveHeap();
    for (std::int64_t i = 0; i < tasks; ++i) {
      live.emplace_back(
          static_cast<std::int32_t>(i), [&ran] { ran.arrive(); }, kTimeoutSeconds);
    }
    ran.wait();
    for (const Utils::Task& task : live) {
      while (!task.isDone()) std::this_thread::yield();
    }
    const Live heap = liveHeap() - start;
    bytesPerTask += static_cast<double>(heap.bytes) / static_cast<double>(tasks);
    blocks += static_cast<double>(heap.blocks) / static_cast<double>(tasks);
    live.clear();
    state.SetIterationTime(1);
    // The timeouts fire 10 s from now; wait, so that their expiries land in no other figure.
    if (tasks >= 1000) std::this_thread::sleep_for(std::chrono::seconds(kTimeoutSeconds) + 500ms);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytesPerTask, benchmark::Counter::kAvgIterations);
  state.counters["heap_blocks_per_task"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}

void liveHeapAsio(benchmark::State& state) {
  const std::int64_t jobs = bench::scaled(10'000);
  double bytesPerJob = 0;
  double blocks = 0;
  for (auto _ : state) {
    bench::Countdown ran(jobs);
    bench::AsioReferenceRunner runner(bench::poolThreads(), std::chrono::seconds(kTimeoutSeconds));
    const Live start = liveHeap();
    for (std::int64_t i = 0; i < jobs; ++i) {
      runner.submit([&ran](const std::stop_token&) { ran.arrive(); });
    }
    ran.wait();
    const Live heap = liveHeap() - start;
    bytesPerJob += static_cast<double>(heap.bytes) / static_cast<double>(jobs);
    blocks += static_cast<double>(heap.blocks) / static_cast<double>(jobs);
    state.SetIterationTime(1);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytesPerJob, benchmark::Counter::kAvgIterations);
  state.counters["heap_blocks_per_task"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(liveHeapOurs)->Name("timed_jobs_heap/ours")->UseManualTime()->Iterations(1);
BENCHMARK(liveHeapAsio)->Name("timed_jobs_heap/asio")->UseManualTime()->Iterations(1);
