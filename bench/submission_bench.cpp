// Submission: eight threads each submit many trivial jobs at once, while the consumers run.
// What it costs is the submitters' contention on the manager's one mutex and table insert
// (ours) or on the pool's queue (Asio). The figure is wall time per submission over all
// threads together, so 8 submitters that scale perfectly divide it by 8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

constexpr int kSubmitters = 8;
constexpr int kTimeoutSeconds = 10;

std::int64_t submissionsPerThread() { return bench::scaled(100'000); }

void trivialJob(int n) { benchmark::DoNotOptimize(n); }

// Starts kSubmitters threads that each run submitOne(i) for i below `perThread`, all released
// at once; returns the wall time from the release until the last one is done.
template <class Submit>
double timeSubmitters(std::int64_t perThread, Submit submitOne) {
  std::barrier start(kSubmitters + 1);
  std::vector<std::jthread> submitters;
  submitters.reserve(kSubmitters);
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&start, &submitOne, perThread] {
      start.arrive_and_wait();
      for (std::int64_t i = 0; i < perThread; ++i) submitOne(i);
    });
  }
  start.arrive_and_wait();
  const auto begin = bench::Clock::now();
  for (std::jthread& submitter : submitters) submitter.join();
  return std::chrono::duration<double>(bench::Clock::now() - begin).count();
}

// Both workers are running before the clock starts; the manager's destructor drops the jobs
// still waiting, outside the measurement.
void submissionOurs(benchmark::State& state) {
  const std::int64_t perThread = submissionsPerThread();
  bench::warmUpOurPool();
  for (auto _ : state) {
    Utils::ThreadManager manager(false, kTimeoutSeconds);
    manager.addTask(Utils::TaskType::Important, trivialJob, 0);
    manager.addTask(Utils::TaskType::Normal, trivialJob, 0);
    state.SetIterationTime(timeSubmitters(perThread, [&manager](std::int64_t i) {
      manager.addTask(i % 2 == 0 ? Utils::TaskType::Normal : Utils::TaskType::Important, trivialJob,
                      static_cast<int>(i));
    }));
  }
  bench::setItems(state, kSubmitters * perThread);
}

void submissionAsio(benchmark::State& state) {
  const std::int64_t perThread = submissionsPerThread();
  for (auto _ : state) {
    boost::asio::thread_pool pool(bench::poolThreads());
    state.SetIterationTime(timeSubmitters(perThread, [&pool](std::int64_t i) {
      boost::asio::post(pool, [n = static_cast<int>(i)] { trivialJob(n); });
    }));
    pool.join();
  }
  bench::setItems(state, kSubmitters * perThread);
}

// Submission while big jobs start: four jobs bound to 128 MiB each are submitted, and while the
// worker makes each Task's copy of them, another thread submits small jobs one at a time and
// times every addTask. A copy made under the manager's lock would hold every submitter behind
// it for the copy's whole length (tens of milliseconds); made after the lock, it holds none.
// The figures are the p99 and the worst of those addTask calls, in microseconds.
void submissionBesideBigJobsOurs(benchmark::State& state) {
  constexpr int kBigJobs = 4;
  const auto bigBytes = static_cast<std::size_t>(bench::scaled(128 << 20));
  bench::warmUpOurPool();
  std::vector<double> latenciesUs;
  for (auto _ : state) {
    Utils::ThreadManager manager(false, kTimeoutSeconds);
    std::atomic<int> bigStarted{0};
    const std::vector<char> payload(bigBytes, 'x');
    const auto begin = bench::Clock::now();
    std::jthread prober([&] {
      for (int i = 0; bigStarted.load(std::memory_order_acquire) < kBigJobs; ++i) {
        const auto start = bench::Clock::now();
        manager.addTask(Utils::TaskType::Normal, trivialJob, i);
        latenciesUs.push_back(
            std::chrono::duration<double, std::micro>(bench::Clock::now() - start).count());
        // Paced, so that the probes sample the copies rather than pile up in the table.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    for (int j = 0; j < kBigJobs; ++j) {
      manager.addTask(
          Utils::TaskType::Normal,
          [&bigStarted](const std::vector<char>& bytes) {
            benchmark::DoNotOptimize(bytes.data());
            bigStarted.fetch_add(1, std::memory_order_release);
          },
          payload);
    }
    prober.join();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  const double p99 = latenciesUs.empty() ? 0.0 : latenciesUs[latenciesUs.size() * 99 / 100];
  state.counters["addtask_p99_us"] = benchmark::Counter(p99);
  // One probe at most waits behind each copy, so a lock held for a copy shows in the worst case
  // far more than in the p99.
  state.counters["addtask_max_us"] =
      benchmark::Counter(latenciesUs.empty() ? 0.0 : latenciesUs.back());
  state.counters["probes"] = benchmark::Counter(static_cast<double>(latenciesUs.size()));
}

}  // namespace

BENCHMARK(submissionBesideBigJobsOurs)
    ->Name("submission_beside_big_jobs/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(submissionOurs)->Name("submission/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(submissionAsio)->Name("submission/asio")->UseManualTime()->Unit(benchmark::kMillisecond);
