// A chain of coroutines, each calling the next and awaiting it: what a co_await hop costs
// (the callee's frame and state, its start on the pool, the caller's suspension and its
// resumption on the pool once the callee ends), against a then() hop (chain_then/ours) and
// against Asio's awaitables, where each level awaits a posted handler and then the next level.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/common.h"
#include "concurrency/coroutine.h"

namespace {

std::int64_t chainLevels() { return bench::scaled(200'000); }

Concurrency::task<std::int64_t> levelOurs(std::int64_t left) {
  if (left == 0) co_return 0;
  co_return co_await levelOurs(left - 1) + 1;
}

void coAwaitChainOurs(benchmark::State& state) {
  const std::int64_t levels = chainLevels();
  bench::warmUpOurPool();
  for (auto _ : state) {
    if (levelOurs(levels).get() != levels) state.SkipWithError("wrong depth");
  }
  bench::setItems(state, levels);
}

boost::asio::awaitable<std::int64_t> levelAsio(std::int64_t left) {
  if (left == 0) co_return 0;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await levelAsio(left - 1) + 1;
}

void coAwaitChainAsio(benchmark::State& state) {
  const std::int64_t levels = chainLevels();
  boost::asio::thread_pool pool(bench::poolThreads());
  for (auto _ : state) {
    bench::Countdown done(1);
    std::int64_t depth = 0;
    boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          depth = co_await levelAsio(levels);
          done.arrive();
        },
        boost::asio::detached);
    done.wait();
    if (depth != levels) state.SkipWithError("wrong depth");
  }
  pool.join();
  bench::setItems(state, levels);
}

Concurrency::task<int> suspended(Concurrency::task<int> awaited, bench::Countdown& reached) {
  reached.arrive();
  co_return co_await awaited;
}

// Heap held per suspended coroutine: each awaits one event's task, which is set once the
// figure is taken. The vector that holds the tasks is reserved before the meter starts.
void suspendedHeapOurs(benchmark::State& state) {
  const std::int64_t coroutines = bench::scaled(100'000);
  bench::warmUpOurPool();
  double bytes = 0;
  double blocks = 0;
  for (auto _ : state) {
    const Concurrency::task_completion_event<int> event;
    const Concurrency::task<int> awaited(event);
    bench::Countdown reached(coroutines);
    std::vector<Concurrency::task<int>> waiting;
    waiting.reserve(static_cast<std::size_t>(coroutines));
    bench::startHeapCount();
    for (std::int64_t i = 0; i < coroutines; ++i) waiting.push_back(suspended(awaited, reached));
    reached.wait();
    const bench::HeapCount heap = bench::stopHeapCount();
    bytes += static_cast<double>(heap.bytes) / static_cast<double>(coroutines);
    blocks += static_cast<double>(heap.blocks) / static_cast<double>(coroutines);
    event.set(1);
    for (const Concurrency::task<int>& t : waiting) t.wait();
    state.SetIterationTime(1);
  }
  state.counters["heap_bytes_per_task"] =
      benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["heap_blocks_per_task"] =
      benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(suspendedHeapOurs)
    ->Name("suspended_heap/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(coAwaitChainOurs)
    ->Name("co_await_chain/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(coAwaitChainAsio)
    ->Name("co_await_chain/asio")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
