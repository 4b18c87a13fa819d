// Timed jobs end to end: many trivial jobs submitted to a ThreadManager (both classes, a
// timeout of 10 s each), measured until every job body has run; against the plain Asio
// reference runner doing the same. The same workload at 10k, 100k and 1M jobs shows whether
// the cost of a job grows with the number pending or armed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/asio_reference_runner.h"
#include "bench/common.h"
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

// The end-of-job handler's cost: the same trivial jobs, measured until waitUntilIdle() has
// returned (every job reaped, and with a handler, reported), with no handler and with one that
// counts the reports. Without a handler a job pays one test of a pointer; with one, a report
// shared by the worker and the body, the catch around the job, and the call.
void endHandlerOurs(benchmark::State& state, bool withHandler) {
  const std::int64_t jobs = bench::scaled(100'000);
  bench::warmUpOurPool();
  for (auto _ : state) {
    std::atomic<std::int64_t> reports{0};
    bench::Clock::time_point end;
    {
      Utils::ThreadManager manager(false, kTimeoutSeconds);
      if (withHandler) {
        manager.setJobEndHandler([&reports](const Utils::JobOutcome&) {
          reports.fetch_add(1, std::memory_order_relaxed);
        });
      }
      const auto start = bench::Clock::now();
      for (std::int64_t i = 0; i < jobs; ++i) manager.addTask(typeOf(i), [] {});
      manager.waitUntilIdle();
      end = bench::Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    if (withHandler && reports.load() != jobs) state.SkipWithError("a job was not reported");
    settleTimeouts(jobs, end);
  }
  bench::setItems(state, jobs);
}

// CPU seconds the process spends per second of wall time while one job sleeps: the cost of
// the waiting itself. Ours is the worker's busy polling of its Tasks (one processor per worker
// with work in its table); the Asio reference waits on a condition.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::chrono::microseconds sleepingJobLength() {
  return std::chrono::microseconds(bench::scaled(1'000'000));
}

template <class Run>
void measureCpuPerWall(benchmark::State& state, Run run) {
  double cpuPerWall = 0;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto start = bench::Clock::now();
    run();
    const double wall = std::chrono::duration<double>(bench::Clock::now() - start).count();
    cpuPerWall += (processCpuSeconds() - cpuBefore) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_per_wall"] =
      benchmark::Counter(cpuPerWall, benchmark::Counter::kAvgIterations);
}

void pollCostOurs(benchmark::State& state) {
  bench::warmUpOurPool();
  measureCpuPerWall(state, [] {
    bench::Countdown ran(1);
    Utils::ThreadManager manager(false, kTimeoutSeconds);
    manager.addTask(Utils::TaskType::Normal, [&ran] {
      std::this_thread::sleep_for(sleepingJobLength());
      ran.arrive();
    });
    ran.wait();
  });
}

void pollCostAsio(benchmark::State& state) {
  measureCpuPerWall(state, [] {
    bench::Countdown ran(1);
    bench::AsioReferenceRunner runner(bench::poolThreads(), std::chrono::seconds(kTimeoutSeconds));
    runner.submit([&ran](const std::stop_token&) {
      std::this_thread::sleep_for(sleepingJobLength());
      ran.arrive();
    });
    ran.wait();
  });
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
  for (const bool withHandler : {false, true}) {
    benchmark::RegisterBenchmark(withHandler ? "end_handler/set" : "end_handler/unset",
                                 endHandlerOurs, withHandler)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("poll_cost/ours", pollCostOurs)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("poll_cost/asio", pollCostAsio)->UseManualTime()->Iterations(1);
}

const bool registered = (registerAll(), true);

}  // namespace
