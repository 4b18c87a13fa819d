// Quick jobs: one thread gives many trivial jobs at once and waits until all have run. Ours:
// addTask for each, then waitUntilIdle, with busy polling on (the default) and off; the peer:
// Asio's thread_pool, a post for each and a countdown that the last job ends. What it costs is
// the way of each job from the submitter to a thread and back, which is what a machine whose
// processors are taken by other programs makes dear: each hand-off between threads that has to
// wait for a processor waits for a time slice (scripts/bench.sh --beside).
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>

#include "bench/common.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

std::int64_t jobCount() { return bench::scaled(20'000); }

void trivialJob(int n) { benchmark::DoNotOptimize(n); }

void quickJobsOurs(benchmark::State& state, bool busyPolling) {
  const std::int64_t jobs = jobCount();
  bench::warmUpOurPool();
  for (auto _ : state) {
    Utils::ThreadManager manager(Utils::ThreadManager::Settings{.busyPolling = busyPolling});
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      manager.addTask(Utils::TaskType::Normal, trivialJob, static_cast<int>(i));
    }
    manager.waitUntilIdle();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
  }
  bench::setItems(state, jobs);
}

void quickJobsAsio(benchmark::State& state) {
  const std::int64_t jobs = jobCount();
  for (auto _ : state) {
    boost::asio::thread_pool pool(bench::poolThreads());
    bench::Countdown done(jobs);
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      boost::asio::post(pool, [&done, n = static_cast<int>(i)] {
        trivialJob(n);
        done.arrive();
      });
    }
    done.wait();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
    pool.join();
  }
  bench::setItems(state, jobs);
}

}  // namespace

BENCHMARK_CAPTURE(quickJobsOurs, polling, true)
    ->Name("quick_jobs/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quickJobsOurs, sleeping, false)
    ->Name("quick_jobs/ours_sleeping")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(quickJobsAsio)->Name("quick_jobs/asio")->UseManualTime()->Unit(benchmark::kMillisecond);
