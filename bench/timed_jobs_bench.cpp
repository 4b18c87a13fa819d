// Timed jobs end to end: many trivial jobs submitted to a ThreadManager (both classes, a
// timeout of 10 s each), measured until every job body has run; against the plain Asio
// reference runner doing the same. The same workload at 10k, 100k and 1M jobs shows whether
// the cost of a job grows with the number pending or armed. A last pair measures the heap
// that one live timed job holds while its timeout is armed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/asio_reference_runner.h"
#include "bench/common.h"
#include "utils/task.h"
#include "utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTimeoutSeconds = 10;

// A job's timeout stays armed for kTimeoutSeconds after the job has run. After a large run,
// the benchmark waits for those timeouts to fire before the next measurement starts, so that
// one run's expiries do not land in another's figures. Small runs leave too few to matter.
void settleTimeouts(std::int64_t jobs, bench::Clock::time_point lastArmed) {
  if (jobs < 10'000) return;
  std::this_thread::sleep_until(lastArmed + std::chrono::seconds(kTimeoutSeconds) + 500ms +
                                std::chrono::microseconds(2 * jobs));
}

Utils::TaskType typeOf(std::int64_t i) {
  return i % 2 == 0 ? Utils::TaskType::Normal : Utils::TaskType::Important;
}

void timedJobsOurs(benchmark::State& state, std::int64_t fullSize) {
  const std::int64_t jobs = bench::scaled(fullSize);
  bench::warmUpOurPool();
  for (auto _ : state) {
    bench::Countdown ran(jobs);
    bench::Clock::time_point end;
    {
      Utils::ThreadManager manager(false, kTimeoutSeconds);
      const auto start = bench::Clock::now();
      for (std::int64_t i = 0; i < jobs; ++i) {
        manager.addTask(typeOf(i), &bench::Countdown::arrive, &ran);
      }
      ran.wait();
      end = bench::Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    settleTimeouts(jobs, end);
  }
  bench::setItems(state, jobs);
}

void timedJobsAsio(benchmark::State& state, std::int64_t fullSize) {
  const std::int64_t jobs = bench::scaled(fullSize);
  for (auto _ : state) {
    bench::Countdown ran(jobs);
    bench::AsioReferenceRunner runner(bench::poolThreads(), std::chrono::seconds(kTimeoutSeconds));
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      runner.submit([&ran](const std::stop_token&) { ran.arrive(); });
    }
    ran.wait();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
  }
  bench::setItems(state, jobs);
}

// Heap held per live timed job: Tasks built directly (as a worker builds them), each job run,
// each Task still held and its timeout armed; the bytes still allocated, per Task. The
// vector that holds the Tasks is reserved before the meter starts.
void liveHeapOurs(benchmark::State& state) {
  const std::int64_t tasks = bench::scaled(10'000);
  bench::warmUpOurPool();
  double bytesPerTask = 0;
  for (auto _ : state) {
    bench::Countdown ran(tasks);
    std::vector<Utils::Task> live;
    live.reserve(static_cast<std::size_t>(tasks));
    bench::startHeapCount();
    for (std::int64_t i = 0; i < tasks; ++i) {
      live.emplace_back(
          static_cast<std::int32_t>(i), [&ran] { ran.arrive(); }, kTimeoutSeconds);
    }
    ran.wait();
    for (const Utils::Task& task : live) {
      while (!task.isDone()) std::this_thread::yield();
    }
    const std::int64_t bytes = bench::stopHeapCount();
    bytesPerTask += static_cast<double>(bytes) / static_cast<double>(tasks);
    const auto end = bench::Clock::now();
    live.clear();
    state.SetIterationTime(1);
    settleTimeouts(tasks, end);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytesPerTask, benchmark::Counter::kAvgIterations);
}

void liveHeapAsio(benchmark::State& state) {
  const std::int64_t jobs = bench::scaled(10'000);
  double bytesPerJob = 0;
  for (auto _ : state) {
    bench::Countdown ran(jobs);
    bench::AsioReferenceRunner runner(bench::poolThreads(), std::chrono::seconds(kTimeoutSeconds));
    bench::startHeapCount();
    for (std::int64_t i = 0; i < jobs; ++i) {
      runner.submit([&ran](const std::stop_token&) { ran.arrive(); });
    }
    ran.wait();
    const std::int64_t bytes = bench::stopHeapCount();
    bytesPerJob += static_cast<double>(bytes) / static_cast<double>(jobs);
    state.SetIterationTime(1);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytesPerJob, benchmark::Counter::kAvgIterations);
}

// One iteration of a large run takes seconds, plus the wait for its timeouts, so the count
// is fixed; repetitions give the spread.
void registerAll() {
  struct Size {
    const char* name;
    std::int64_t jobs;
  };
  for (const Size size : {Size{"10k", 10'000}, Size{"100k", 100'000}, Size{"1M", 1'000'000}}) {
    benchmark::RegisterBenchmark((std::string("timed_jobs/ours/") + size.name).c_str(),
                                 timedJobsOurs, size.jobs)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("timed_jobs/asio/") + size.name).c_str(),
                                 timedJobsAsio, size.jobs)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("timed_jobs_heap/ours", liveHeapOurs)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("timed_jobs_heap/asio", liveHeapAsio)
      ->UseManualTime()
      ->Iterations(1);
}

const bool registered = (registerAll(), true);

}  // namespace
