// Continuation chain: each hop is a new pool task created from inside the running one, and
// the next hop starts only when the previous one has run. What it costs is the submission
// path from a pool thread (our per-worker "next" slot) and the hand-over between hops.
#include <benchmark/benchmark.h>
#include <tbb/task_group.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>

#include "bench/common.h"
#include "threadmanager/concurrency/task.h"

namespace {

std::int64_t chainHops() { return bench::scaled(200'000); }

void hopOurs(std::int64_t left, bench::Countdown& done) {
  if (left == 0) {
    done.arrive();
    return;
  }
  Concurrency::create_task([left, &done] { hopOurs(left - 1, done); });
}

void chainOurs(benchmark::State& state) {
  const std::int64_t hops = chainHops();
  bench::warmUpOurPool();
  for (auto _ : state) {
    bench::Countdown done(1);
    Concurrency::create_task([hops, &done] { hopOurs(hops - 1, done); });
    done.wait();
  }
  bench::setItems(state, hops);
}

// The same chain built from then(): each hop is a continuation of the previous task, attached
// up front by the benchmark thread while the first hops already run. It measures the cost of
// a continuation (its state, its attachment, its scheduling when the antecedent ends).
void chainThenOurs(benchmark::State& state) {
  const std::int64_t hops = chainHops();
  bench::warmUpOurPool();
  for (auto _ : state) {
    Concurrency::task<void> last = Concurrency::create_task([] {});
    for (std::int64_t i = 1; i < hops; ++i) last = last.then([] {});
    last.wait();
  }
  bench::setItems(state, hops);
}

void hopTbb(tbb::task_group& group, std::int64_t left) {
  if (left == 0) return;
  group.run([&group, left] { hopTbb(group, left - 1); });
}

void chainTbb(benchmark::State& state) {
  const std::int64_t hops = chainHops();
  tbb::task_group group;
  group.run_and_wait([] {});
  for (auto _ : state) {
    group.run([&group, hops] { hopTbb(group, hops - 1); });
    group.wait();
  }
  bench::setItems(state, hops);
}

void hopAsio(boost::asio::thread_pool& pool, std::int64_t left, bench::Countdown& done) {
  if (left == 0) {
    done.arrive();
    return;
  }
  boost::asio::post(pool, [&pool, left, &done] { hopAsio(pool, left - 1, done); });
}

void chainAsio(benchmark::State& state) {
  const std::int64_t hops = chainHops();
  boost::asio::thread_pool pool(bench::poolThreads());
  for (auto _ : state) {
    bench::Countdown done(1);
    boost::asio::post(pool, [&pool, hops, &done] { hopAsio(pool, hops - 1, done); });
    done.wait();
  }
  pool.join();
  bench::setItems(state, hops);
}

}  // namespace

BENCHMARK(chainOurs)->Name("chain/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chainTbb)->Name("chain/tbb")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chainAsio)->Name("chain/asio")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chainThenOurs)->Name("chain_then/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
