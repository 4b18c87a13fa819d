// Cancellation query: the demo's long loop, one signed division per turn kept from the
// optimiser and one cancellation query per turn, against the same loop asking a
// std::stop_token. A third loop without any query shows what the division alone costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stop_token>

#include "bench/common.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/task.h"

namespace {

std::int32_t loopTurns() {
  const std::int64_t turns = bench::scaled(100'000'000);
  return turns > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<std::int32_t>(turns);
}

// Runs the loop's turns, k = 1 to limit - 1, like longComputation; returns whether it ran to
// the end (false: the query answered true).
template <class Query>
bool countTo(std::int32_t limit, Query&& query) {
  benchmark::DoNotOptimize(limit);
  for (std::int32_t k = 1; k < limit; ++k) {
    std::int32_t quotient = limit / k;
    benchmark::DoNotOptimize(quotient);
    if (query()) return false;
  }
  return true;
}

// Inside a task tied to a token, as a timed job runs.
void queryOurs(benchmark::State& state) {
  const std::int32_t limit = loopTurns() + 1;
  const Concurrency::cancellation_token_source source;
  const Concurrency::task_options options(source.get_token());
  bench::warmUpOurPool();
  for (auto _ : state) {
    const bool finished =
        Concurrency::create_task(
            [limit] { return countTo(limit, Concurrency::is_task_cancellation_requested); },
            options)
            .get();
    if (!finished) state.SkipWithError("cancelled");
  }
  bench::setItems(state, limit - 1);
}

void queryStopToken(benchmark::State& state) {
  const std::int32_t limit = loopTurns() + 1;
  const std::stop_source source;
  const std::stop_token token = source.get_token();
  for (auto _ : state) {
    if (!countTo(limit, [&token] { return token.stop_requested(); })) {
      state.SkipWithError("stopped");
    }
  }
  bench::setItems(state, limit - 1);
}

void queryNone(benchmark::State& state) {
  const std::int32_t limit = loopTurns() + 1;
  for (auto _ : state) {
    if (!countTo(limit, [] { return false; })) state.SkipWithError("impossible");
  }
  bench::setItems(state, limit - 1);
}

}  // namespace

BENCHMARK(queryOurs)->Name("cancel_query/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(queryStopToken)
    ->Name("cancel_query/stop_token")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(queryNone)->Name("cancel_query/none")->UseRealTime()->Unit(benchmark::kMillisecond);
