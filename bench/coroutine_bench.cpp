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
#include "threadmanager/concurrency/coroutine.h"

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

}  // namespace

BENCHMARK(coAwaitChainOurs)
    ->Name("co_await_chain/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(coAwaitChainAsio)
    ->Name("co_await_chain/asio")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
