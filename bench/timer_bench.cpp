// Timers: arm many one-shot timers of one second, then wait for every delivery. Two figures:
// the time to arm one (the benchmark's manual time), and how late deliveries arrive, the
// delivery's clock reading minus the due time, at the median and the 99th percentile.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "threadmanager/concurrency/message_blocks.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDelay = 1s;

std::int64_t timerCount() { return bench::scaled(100'000); }

// Lateness of each delivery, by timer index. A delivery only writes the time it arrived; the
// due times are read once every delivery has run, so they may be written after arming.
struct Lateness {
  explicit Lateness(std::int64_t count)
      : due(static_cast<std::size_t>(count)), arrived(static_cast<std::size_t>(count)) {}

  void record(std::size_t index) noexcept { arrived[index] = bench::Clock::now(); }

  // The q-quantile of the lateness, in microseconds; call once every delivery has run.
  [[nodiscard]] double quantileUs(double q) {
    if (late.empty()) {
      late.reserve(due.size());
      for (std::size_t i = 0; i < due.size(); ++i) late.push_back(arrived[i] - due[i]);
      std::sort(late.begin(), late.end());
    }
    const auto index = static_cast<std::size_t>(q * static_cast<double>(late.size() - 1));
    return std::chrono::duration<double, std::micro>(late[index]).count();
  }

  std::vector<bench::Clock::time_point> due;
  std::vector<bench::Clock::time_point> arrived;
  std::vector<bench::Clock::duration> late;
};

// Counts deliveries down by timer index, in 64 counters: each counts the timers of every 64th
// run of 32 consecutive indices. The pool delivers a run of consecutive timers on one worker,
// so deliveries on many threads at once count on lines of their own instead of all queueing for
// one. Asio's side counts the same way, though it delivers on one thread.
class Arrivals {
 public:
  explicit Arrivals(std::int64_t count) : shards_(kShards), shardsLeft_(fill(shards_, count)) {}

  void arrive(std::size_t index) noexcept {
    if (shards_[shardOf(index)].left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      shardsLeft_.arrive();
    }
  }
  // Returns once every timer has arrived.
  void wait() const noexcept { shardsLeft_.wait(); }

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kRun = 32;

  struct alignas(64) Shard {
    std::atomic<std::int64_t> left{0};
  };

  static std::size_t shardOf(std::size_t index) noexcept { return index / kRun % kShards; }

  // Sets each shard's count; returns how many shards have timers.
  static std::int64_t fill(std::vector<Shard>& shards, std::int64_t count) noexcept {
    for (std::int64_t i = 0; i < count; ++i) {
      shards[shardOf(static_cast<std::size_t>(i))].left.fetch_add(1, std::memory_order_relaxed);
    }
    std::int64_t used = 0;
    for (const Shard& shard : shards)
      used += shard.left.load(std::memory_order_relaxed) > 0 ? 1 : 0;
    return used;
  }

  std::vector<Shard> shards_;
  bench::Countdown shardsLeft_;
};

// Sums of the per-iteration quantiles, reported as their averages over the iterations.
struct LatenessSums {
  void add(Lateness& lateness) {
    p50 += lateness.quantileUs(0.50);
    p99 += lateness.quantileUs(0.99);
  }
  void report(benchmark::State& state) const {
    state.counters["late_p50_us"] = benchmark::Counter(p50, benchmark::Counter::kAvgIterations);
    state.counters["late_p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgIterations);
  }
  double p50 = 0;
  double p99 = 0;
};

// Due times stamped inside a measured loop at a small fraction of the cost of a steady clock
// read per timer. Asio's side reads each due time back from its timer, a load from an object in
// cache; ours has no such accessor, so the benchmark stamps the time itself, and a stamp per
// timer would charge our figure for the benchmark's own bookkeeping. A steady clock read orders
// the processor's cycle counter after every load in flight, which in a loop that allocates cold
// memory costs several times the read itself; even an unordered counter read costs about
// a seventh of an arming.
//
// So only every kStride-th timer is stamped, just before its start(), and each timer takes the
// stamp of the latest stamped one at or before it. That stamp is no later than the timer's own
// start, so its due time is never put later than it is, and the lateness computed from it can
// only come out too large, by the time between two stamped armings (a microsecond or two). On
// x86-64 a stamp is an unordered read of the cycle counter, placed on the steady clock by
// interpolation between two steady clock reads taken before and after the loop; elsewhere it is
// a steady clock read.
class DueStamps {
 public:
  static constexpr std::size_t kStride = 16;

  explicit DueStamps(std::int64_t count)
      : count_(static_cast<std::size_t>(count)), raw_((count_ + kStride - 1) / kStride) {}

  void begin() noexcept { start_ = {bench::Clock::now(), counter()}; }
  void stamp(std::size_t index) noexcept {
    if (index % kStride == 0) raw_[index / kStride] = counter();
  }

  // Writes the due time of every timer, `delay` after its stamp, into `due`.
  void finish(std::vector<bench::Clock::time_point>& due, bench::Clock::duration delay) const {
#if defined(__x86_64__)
    const Anchor end{bench::Clock::now(), counter()};
    const double nsPerTick =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end.time - start_.time).count()) /
        static_cast<double>(std::max<std::uint64_t>(end.ticks - start_.ticks, 1));
    for (std::size_t i = 0; i < count_; ++i) {
      const auto sinceStart = std::chrono::nanoseconds(
          std::llround(static_cast<double>(raw_[i / kStride] - start_.ticks) * nsPerTick));
      due[i] = start_.time + std::chrono::duration_cast<bench::Clock::duration>(sinceStart) + delay;
    }
#else
    for (std::size_t i = 0; i < count_; ++i) {
      due[i] = bench::Clock::time_point(bench::Clock::duration(raw_[i / kStride])) + delay;
    }
#endif
  }

 private:
  struct Anchor {
    bench::Clock::time_point time;
    std::uint64_t ticks;
  };

  static std::uint64_t counter() noexcept {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(bench::Clock::now().time_since_epoch().count());
#endif
  }

  Anchor start_{};
  std::size_t count_;
  std::vector<std::uint64_t> raw_;  // one stamp per kStride timers
};

// Our timer<int> linked to a call<int>, as the timed task arms its timeout. The value sent is
// the timer's index. Due times are stamped just before start(), for every 16th timer (see
// DueStamps).
void timersOurs(benchmark::State& state) {
  const std::int64_t count = timerCount();
  bench::warmUpOurPool();
  LatenessSums sums;
  for (auto _ : state) {
    Lateness lateness(count);
    Arrivals fired(count);
    std::vector<std::unique_ptr<Concurrency::call<int>>> calls;
    std::vector<std::unique_ptr<Concurrency::timer<int>>> timers;
    calls.reserve(static_cast<std::size_t>(count));
    timers.reserve(static_cast<std::size_t>(count));

    DueStamps stamps(count);
    const auto armStart = bench::Clock::now();
    stamps.begin();
    for (std::int64_t i = 0; i < count; ++i) {
      auto& callback = calls.emplace_back(
          std::make_unique<Concurrency::call<int>>([&lateness, &fired](const int& index) {
            lateness.record(static_cast<std::size_t>(index));
            fired.arrive(static_cast<std::size_t>(index));
          }));
      auto& fireOnce = timers.emplace_back(std::make_unique<Concurrency::timer<int>>(
          static_cast<unsigned int>(std::chrono::milliseconds(kDelay).count()),
          static_cast<int>(i)));
      fireOnce->link_target(callback.get());
      stamps.stamp(static_cast<std::size_t>(i));
      fireOnce->start();
    }
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - armStart).count());
    stamps.finish(lateness.due, kDelay);

    fired.wait();
    calls.clear();  // the call blocks first, as the timed task frees them
    timers.clear();
    sums.add(lateness);
  }
  sums.report(state);
  bench::setItems(state, count);
}

// Asio: steady_timer::async_wait on an io_context run by one thread; armed from the benchmark
// thread, as our worker arms its timeouts from outside the timer service.
void timersAsio(benchmark::State& state) {
  const std::int64_t count = timerCount();
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });
  LatenessSums sums;
  for (auto _ : state) {
    Lateness lateness(count);
    Arrivals fired(count);
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    timers.reserve(static_cast<std::size_t>(count));

    const auto armStart = bench::Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      auto& fireOnce =
          timers.emplace_back(std::make_unique<boost::asio::steady_timer>(context, kDelay));
      lateness.due[static_cast<std::size_t>(i)] = fireOnce->expiry();
      fireOnce->async_wait([&lateness, &fired,
                            index = static_cast<std::size_t>(i)](const boost::system::error_code&) {
        lateness.record(index);
        fired.arrive(index);
      });
    }
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - armStart).count());

    fired.wait();
    timers.clear();
    sums.add(lateness);
  }
  sums.report(state);
  guard.reset();
  runner.join();
  bench::setItems(state, count);
}

// A timer's whole life, as a timed job lives it: construct the timer and its target, link,
// start, fire, destroy both. Many lives overlap: every timer is armed in one loop with a short
// delay, and each is destroyed once all have fired. The figure is the wall time from the first
// construction to the last destruction, per timer. Asio's io_context is run by one thread, its
// quickest setting here: run by as many threads as our pool's core, its timer queue's lock
// makes the same lives take about 1.7 times as long.
constexpr auto kLifeDelay = 1ms;

void timerLifeOurs(benchmark::State& state) {
  const std::int64_t count = timerCount();
  bench::warmUpOurPool();
  for (auto _ : state) {
    Arrivals fired(count);
    std::vector<std::unique_ptr<Concurrency::call<int>>> calls;
    std::vector<std::unique_ptr<Concurrency::timer<int>>> timers;
    calls.reserve(static_cast<std::size_t>(count));
    timers.reserve(static_cast<std::size_t>(count));
    const auto begin = bench::Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      auto& callback = calls.emplace_back(std::make_unique<Concurrency::call<int>>(
          [&fired](const int& index) { fired.arrive(static_cast<std::size_t>(index)); }));
      auto& fireOnce = timers.emplace_back(std::make_unique<Concurrency::timer<int>>(
          static_cast<unsigned int>(kLifeDelay.count()), static_cast<int>(i)));
      fireOnce->link_target(callback.get());
      fireOnce->start();
    }
    fired.wait();
    calls.clear();
    timers.clear();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
  }
  bench::setItems(state, count);
}

void timerLifeAsio(benchmark::State& state) {
  const std::int64_t count = timerCount();
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });
  for (auto _ : state) {
    Arrivals fired(count);
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    timers.reserve(static_cast<std::size_t>(count));
    const auto begin = bench::Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      auto& fireOnce =
          timers.emplace_back(std::make_unique<boost::asio::steady_timer>(context, kLifeDelay));
      fireOnce->async_wait([&fired, index = static_cast<std::size_t>(i)](
                               const boost::system::error_code&) { fired.arrive(index); });
    }
    fired.wait();
    timers.clear();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - begin).count());
  }
  guard.reset();
  runner.join();
  bench::setItems(state, count);
}

}  // namespace

// One iteration is a second of waiting, so the iteration count is fixed; repetitions give
// the spread. Five of them, where the other benchmarks run three: from one repetition to the
// next, arming on this kind of machine switches between two speeds about 2x apart, on both
// sides, and a median of three lands on either at random.
BENCHMARK(timersOurs)
    ->Name("timers/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(timersAsio)
    ->Name("timers/asio")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(timerLifeOurs)
    ->Name("timer_life/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(timerLifeAsio)
    ->Name("timer_life/asio")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
