// Fan-out: one thread outside the pool creates many empty tasks and waits until all have run.
// What it costs is the submission path from outside (the shared injection queue), waking
// workers, and how fast idle workers spread the backlog among themselves.
#include <benchmark/benchmark.h>
#include <tbb/task_group.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>

#include "bench/common.h"
#include "threadmanager/concurrency/task.h"

namespace {

std::int64_t fanOutTasks() { return bench::scaled(1'000'000); }

// Our pool has no "wait for everything" call, so the bodies count down: the figure includes
// one shared atomic decrement per task, as does Asio's below.
void fanOutOurs(benchmark::State& state) {
  const std::int64_t tasks = fanOutTasks();
  bench::warmUpOurPool();
  for (auto _ : state) {
    bench::Countdown left(tasks);
    for (std::int64_t i = 0; i < tasks; ++i) {
      Concurrency::create_task([&left] { left.arrive(); });
    }
    left.wait();
  }
  bench::setItems(state, tasks);
}

void fanOutTbb(benchmark::State& state) {
  const std::int64_t tasks = fanOutTasks();
  tbb::task_group group;
  group.run_and_wait([] {});
  for (auto _ : state) {
    for (std::int64_t i = 0; i < tasks; ++i) group.run([] {});
    group.wait();
  }
  bench::setItems(state, tasks);
}

void fanOutAsio(benchmark::State& state) {
  const std::int64_t tasks = fanOutTasks();
  boost::asio::thread_pool pool(bench::poolThreads());
  for (auto _ : state) {
    bench::Countdown left(tasks);
    for (std::int64_t i = 0; i < tasks; ++i) {
      boost::asio::post(pool, [&left] { left.arrive(); });
    }
    left.wait();
  }
  pool.join();
  bench::setItems(state, tasks);
}

}  // namespace

BENCHMARK(fanOutOurs)->Name("fan_out/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fanOutTbb)->Name("fan_out/tbb")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fanOutAsio)->Name("fan_out/asio")->UseRealTime()->Unit(benchmark::kMillisecond);
