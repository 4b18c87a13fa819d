// Timed jobs end to end: many trivial jobs submitted to a ThreadManager (both classes, a
// timeout of 10 s each), measured until every job body has run; against the plain Asio
// reference runner doing the same. The same workload at 10k, 100k and 1M jobs shows whether
// the cost of a job grows with the number pending or armed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/asio_reference_runner.h"
#include "bench/common.h"
#include "threadmanager/utils/thread_manager.h"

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

void pollCostOursSleeping(benchmark::State& state) {
  bench::warmUpOurPool();
  measureCpuPerWall(state, [] {
    bench::Countdown ran(1);
    Utils::ThreadManager manager(false, kTimeoutSeconds);
    manager.setBusyPolling(false);
    manager.addTask(Utils::TaskType::Normal, [&ran] {
      std::this_thread::sleep_for(sleepingJobLength());
      ran.arrive();
    });
    ran.wait();
  });
}

// How soon a worker starts the next job once a Task is done: every place but one is held by a
// job that waits, and a run of quick jobs goes through the last place, one at a time, each
// started only once the one before it has been reaped. The figure is the median time from a
// job's return to the next one's start, in microseconds, with and without busy polling.
void reactionOurs(benchmark::State& state, bool busyPolling) {
  const auto quickJobs = static_cast<std::size_t>(std::max<std::int64_t>(bench::scaled(400), 2));
  bench::warmUpOurPool();
  std::vector<double> reactionsUs;
  for (auto _ : state) {
    std::vector<bench::Clock::time_point> started(quickJobs);
    std::vector<bench::Clock::time_point> returned(quickJobs);
    std::atomic<bool> release{false};
    bench::Countdown quickDone(static_cast<std::int64_t>(quickJobs));
    Utils::ThreadManager manager(true, kTimeoutSeconds);
    manager.setBusyPolling(busyPolling);
    // Every place but one blocked, so that the quick jobs take turns in the last one.
    const int places = manager.getMaxRunningTasks();
    for (int p = 1; p < places; ++p) {
      manager.addTask(Utils::TaskType::Normal, [&release] {
        while (!release.load(std::memory_order_acquire)) release.wait(false);
      });
    }
    for (std::size_t q = 0; q < quickJobs; ++q) {
      manager.addTask(Utils::TaskType::Normal, [&, q] {
        started[q] = bench::Clock::now();
        returned[q] = bench::Clock::now();
        quickDone.arrive();
      });
    }
    const auto begin = bench::Clock::now();
    manager.startWorker(Utils::TaskType::Normal);
    quickDone.wait();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
    release.store(true, std::memory_order_release);
    release.notify_all();
    manager.waitUntilIdle();
    for (std::size_t q = 1; q < quickJobs; ++q) {
      reactionsUs.push_back(
          std::chrono::duration<double, std::micro>(started[q] - returned[q - 1]).count());
    }
  }
  std::sort(reactionsUs.begin(), reactionsUs.end());
  state.counters["reaction_p50_us"] =
      benchmark::Counter(reactionsUs.empty() ? 0.0 : reactionsUs[reactionsUs.size() / 2]);
}

// Two processor-bound jobs through a manager against the same two on threads of their own:
// wall time until both are done. Run confined to two processors (taskset -c 0,1) it shows what
// a busy-polling worker takes from the jobs; with busy polling off it should take nothing.
std::uint64_t processorBoundWork() {
  std::uint64_t x = 1;
  for (std::int64_t i = 0, n = bench::scaled(300'000'000); i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return x;
}

void processorBoundOurs(benchmark::State& state, bool busyPolling) {
  bench::warmUpOurPool();
  for (auto _ : state) {
    const auto begin = bench::Clock::now();
    Utils::ThreadManager manager(false, kTimeoutSeconds);
    manager.setBusyPolling(busyPolling);
    for (int j = 0; j < 2; ++j) {
      manager.addTask(Utils::TaskType::Normal,
                      [] { benchmark::DoNotOptimize(processorBoundWork()); });
    }
    manager.waitUntilIdle();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
  }
  bench::setItems(state, 2);
}

void processorBoundThreads(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = bench::Clock::now();
    std::thread a([] { benchmark::DoNotOptimize(processorBoundWork()); });
    std::thread b([] { benchmark::DoNotOptimize(processorBoundWork()); });
    a.join();
    b.join();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
  }
  bench::setItems(state, 2);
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
  benchmark::RegisterBenchmark("poll_cost/ours_sleeping", pollCostOursSleeping)
      ->UseManualTime()
      ->Iterations(1);
  for (const bool busyPolling : {true, false}) {
    benchmark::RegisterBenchmark(
        busyPolling ? "processor_bound/ours_polling" : "processor_bound/ours_sleeping",
        processorBoundOurs, busyPolling)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("processor_bound/threads", processorBoundThreads)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  for (const bool busyPolling : {true, false}) {
    benchmark::RegisterBenchmark(busyPolling ? "reaction/ours_polling" : "reaction/ours_sleeping",
                                 reactionOurs, busyPolling)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
}

const bool registered = (registerAll(), true);

}  // namespace
