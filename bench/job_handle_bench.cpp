// Jobs with a handle. A submission with its result: one thread submits many trivial jobs that
// each return a value, keeping the handles, then waits for every result in turn; against
// Asio's post of a std::packaged_task to a thread_pool, keeping its std::future. And the
// cancellation of a pending job: jobs submitted to a manager whose workers have not started,
// each cancelled at once, until every one has been reaped; against the same jobs left to run.
// The figures are wall time per job, from the first submission to the last result or reaping.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "bench/common.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;

// Submitted jobs that return disarm their timers, so no run leaves timeouts armed for the next.
constexpr auto kTimeout = 10s;

std::int64_t jobCount() { return bench::scaled(100'000); }

int trivialResult(int n) {
  benchmark::DoNotOptimize(n);
  return n;
}

void submitResultOurs(benchmark::State& state) {
  const std::int64_t jobs = jobCount();
  bench::warmUpOurPool();
  for (auto _ : state) {
    std::vector<Utils::JobHandle<int>> handles;
    handles.reserve(static_cast<std::size_t>(jobs));
    std::int64_t sum = 0;
    Utils::ThreadManager manager(false, kTimeout);
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      handles.push_back(
          manager.submit(Utils::TaskType::Normal, trivialResult, static_cast<int>(i)));
    }
    for (const Utils::JobHandle<int>& handle : handles) sum += handle.result().get();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
    benchmark::DoNotOptimize(sum);
  }
  bench::setItems(state, jobs);
}

void submitResultAsio(benchmark::State& state) {
  const std::int64_t jobs = jobCount();
  for (auto _ : state) {
    std::vector<std::future<int>> results;
    results.reserve(static_cast<std::size_t>(jobs));
    std::int64_t sum = 0;
    boost::asio::thread_pool pool(bench::poolThreads());
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      std::packaged_task<int()> job([n = static_cast<int>(i)] { return trivialResult(n); });
      results.push_back(job.get_future());
      boost::asio::post(pool, std::move(job));
    }
    for (std::future<int>& result : results) sum += result.get();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
    benchmark::DoNotOptimize(sum);
    pool.join();
  }
  bench::setItems(state, jobs);
}

// With manual start every job is still pending when it is cancelled; the workers, started
// after the last submission, reap the cancelled ones without running them. The same jobs
// left to run show what a cancelled job costs against one that runs. The counter caller_ns is
// the submitting thread's part per job: the submission, and the cancel.
void pendingJobs(benchmark::State& state, bool cancel) {
  const std::int64_t jobs = jobCount();
  bench::warmUpOurPool();
  double callerSeconds = 0;
  for (auto _ : state) {
    Utils::ThreadManager manager(true, kTimeout);
    const auto start = bench::Clock::now();
    for (std::int64_t i = 0; i < jobs; ++i) {
      const auto handle =
          manager.submit(Utils::TaskType::Normal, trivialResult, static_cast<int>(i));
      if (cancel) handle.cancel();
    }
    callerSeconds += std::chrono::duration<double>(bench::Clock::now() - start).count();
    manager.startWorkers();
    manager.waitUntilIdle();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
  }
  bench::setItems(state, jobs);
  state.counters["caller_ns"] = benchmark::Counter(callerSeconds * 1e9 / static_cast<double>(jobs),
                                                   benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(submitResultOurs)
    ->Name("submit_result/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(submitResultAsio)
    ->Name("submit_result/asio")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pendingJobs, cancelled, true)
    ->Name("cancel_pending/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pendingJobs, run, false)
    ->Name("cancel_pending/ours_run")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
