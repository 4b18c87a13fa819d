// Submission: eight threads each submit many trivial jobs at once, while the consumers run.
// What it costs is the submitters' contention on the manager's one mutex and table insert
// (ours) or on the pool's queue (Asio). The figure is wall time per submission over all
// threads together, so 8 submitters that scale perfectly divide it by 8.
#include <benchmark/benchmark.h>

#include <barrier>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "utils/thread_manager.h"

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

}  // namespace

BENCHMARK(submissionOurs)->Name("submission/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(submissionAsio)->Name("submission/asio")->UseManualTime()->Unit(benchmark::kMillisecond);
