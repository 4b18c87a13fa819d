// Coroutine jobs at scale: 100,000 jobs over two managers, every one of them running at once,
// each awaiting a delay under a 1 s timeout. With the delay shorter than the timeout every job
// returns; with it longer, every job ends cancelled by its timeout, at its co_await. The
// figures are how late the ends come, and the threads the process holds meanwhile, read from
// /proc/self/status: a job that waits holds no thread, so the count is what the pool had before
// the run, plus each manager's worker, plus the threads the pool's monitor adds for bodies it
// takes for blocked while the jobs' segments queue up, which retire once idle. No peer runs
// these: none of the small pools with priority classes and per-job deadlines has jobs that
// suspend.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/thread_sampler.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/delay.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 1s;

struct Run {
  std::int64_t ended = 0;
  std::int64_t cancelled = 0;
  double latestEndMs = 0;  // after its submission, of all jobs
};

// `jobs` coroutine jobs over two managers, each awaiting `delay` under the timeout; returns once
// every job has ended. A job's end is measured from its submission, which comes before its Task
// (and its timeout) is built, so that the figure overstates how late an end comes after the
// timeout, never hides it.
Run runJobs(std::int64_t jobs, std::chrono::milliseconds delay) {
  struct Ends {
    std::atomic<std::int64_t> ended{0};
    std::atomic<std::int64_t> cancelled{0};
    std::atomic<std::int64_t> latestUs{0};
    std::vector<bench::Clock::time_point> submitted;
  };
  const auto perManager = static_cast<std::size_t>(jobs / 2 + 1);
  std::vector<std::unique_ptr<Ends>> ends;
  std::vector<std::unique_ptr<Utils::ThreadManager>> managers;
  for (int m = 0; m < 2; ++m) {
    auto& e = *ends.emplace_back(std::make_unique<Ends>());
    e.submitted.resize(perManager + 1);
    auto& manager = *managers.emplace_back(std::make_unique<Utils::ThreadManager>(
        Utils::ThreadManager::Settings{.timeout = kTimeout,
                                       .busyPolling = false,
                                       .maxRunningTasks = static_cast<std::int32_t>(perManager),
                                       .maxCoroutineJobs = static_cast<std::int32_t>(perManager)}));
    manager.setJobEndHandler([&e](const Utils::JobOutcome& outcome) {
      const auto took = bench::Clock::now() - e.submitted[static_cast<std::size_t>(outcome.id)];
      const auto tookUs = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
      std::int64_t seen = e.latestUs.load(std::memory_order_relaxed);
      while (tookUs > seen && !e.latestUs.compare_exchange_weak(seen, tookUs)) {
      }
      if (outcome.end == Utils::JobEnd::CancelledWhileRunning) e.cancelled.fetch_add(1);
      e.ended.fetch_add(1);
    });
  }
  for (std::int64_t i = 0; i < jobs; ++i) {
    const auto m = static_cast<std::size_t>(i % 2);
    // Ids run from 1 in each manager, in submission order.
    ends[m]->submitted[static_cast<std::size_t>(i / 2 + 1)] = bench::Clock::now();
    managers[m]->addTask(Utils::TaskType::Normal, [delay]() -> Concurrency::task<void> {
      co_await Concurrency::create_delayed_task(delay);
    });
  }
  for (auto& manager : managers) manager->waitUntilIdle();
  Run run;
  for (const auto& e : ends) {
    run.ended += e->ended.load();
    run.cancelled += e->cancelled.load();
    run.latestEndMs = std::max(run.latestEndMs, static_cast<double>(e->latestUs.load()) / 1000.0);
  }
  return run;
}

void coroutineJobs(benchmark::State& state, std::chrono::milliseconds delay) {
  const std::int64_t jobs = bench::scaled(100'000);
  bench::warmUpOurPool();
  const std::int64_t threadsBefore = bench::statusField("Threads:");
  const auto poolBefore = Concurrency::internal::poolStats();
  Run run;
  std::int64_t maxThreads = 0;
  std::int64_t maxPool = 0;
  std::int64_t maxBody = 0;
  for (auto _ : state) {
    const bench::ThreadSampler sampler(true);
    const auto start = bench::Clock::now();
    run = runJobs(jobs, delay);
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
    maxThreads = std::max(maxThreads, sampler.maxProcessThreads());
    maxPool = std::max(maxPool, sampler.maxPoolThreads());
    maxBody = std::max(maxBody, sampler.maxBodyThreads());
    if (run.ended != jobs) state.SkipWithError("not every job ended");
  }
  // The delays that outlast their jobs run out on their own; wait for them before the next run.
  if (delay > kTimeout) std::this_thread::sleep_for(delay);
  bench::setItems(state, jobs);
  state.counters["ended"] = static_cast<double>(run.ended);
  state.counters["cancelled"] = static_cast<double>(run.cancelled);
  state.counters["latest_end_after_submit_ms"] = run.latestEndMs;
  state.counters["process_threads_before"] = static_cast<double>(threadsBefore);
  state.counters["process_threads_max"] = static_cast<double>(maxThreads);
  state.counters["pool_threads_before"] = static_cast<double>(poolBefore.threads);
  state.counters["pool_threads_max"] = static_cast<double>(maxPool);
  state.counters["pool_body_threads_max"] = static_cast<double>(maxBody);
  state.counters["pool_core_threads"] = static_cast<double>(poolBefore.coreThreads);
  state.counters["pool_max_step_threads"] = static_cast<double>(poolBefore.maxStepThreads);
}

}  // namespace

BENCHMARK_CAPTURE(coroutineJobs, delay_within_timeout, 100ms)
    ->Name("coroutine_jobs/delay_100ms_timeout_1s")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(coroutineJobs, delay_past_timeout, 3s)
    ->Name("coroutine_jobs/delay_3s_timeout_1s")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
