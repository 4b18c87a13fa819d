// A service on one manager. Important starts: Normal jobs keep every running place of their
// class busy with processor-bound work while Important jobs arrive one every 2 ms; the figure
// is the time from an Important job's submission to the start of its body, under each policy,
// with the Normal jobs that started meanwhile as a counter. The quote service: the load of
// examples/quote_service.cpp (requests one every 0.5 ms, each of an asynchronous backend and two
// blocking ones, the first of those two winning, every request under a deadline of 200 ms from
// its arrival), on our manager and on a plain pool (an Asio thread_pool for the requests and
// their timers, and a second one as large as our pool's bound of one group for the blocking
// calls), with the process's CPU seconds as the figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/thread_sampler.h"
#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = bench::Clock;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentileUs(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void spin(std::chrono::microseconds length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
  }
}

// --- Important starts ---------------------------------------------------------------------

// A Normal job computes for 5 ms, then submits the next one, until told to stop.
struct NormalLoad {
  Utils::ThreadManager* manager;
  std::atomic<bool>* stop;
  std::atomic<std::int64_t>* started;
  void operator()() const {
    started->fetch_add(1, std::memory_order_relaxed);
    spin(5ms);
    if (!stop->load(std::memory_order_relaxed)) manager->addTask(Utils::TaskType::Normal, *this);
  }
};

void importantStart(benchmark::State& state, Utils::Priority priority) {
  bench::warmUpOurPool();
  const int important = static_cast<int>(bench::scaled(200));
  std::vector<double> startUs(static_cast<std::size_t>(important), 0.0);
  double normalStartedMeanwhile = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> normalStarted{0};
    const auto begin = Clock::now();
    {
      Utils::ThreadManager manager(Utils::ThreadManager::Settings{
          .timeout = 60s, .busyPolling = false, .priority = priority});
      const auto places = manager.getMaxRunningTasks();
      for (int i = 0; i < 2 * places; ++i) {
        manager.addTask(Utils::TaskType::Normal, NormalLoad{&manager, &stop, &normalStarted});
      }
      std::this_thread::sleep_for(50ms);  // the Normal jobs fill their places
      const std::int64_t normalBefore = normalStarted.load();
      bench::Countdown ran(important);
      for (int i = 0; i < important; ++i) {
        const auto submitted = Clock::now();
        manager.addTask(Utils::TaskType::Important, [&startUs, &ran, i, submitted] {
          startUs[static_cast<std::size_t>(i)] =
              std::chrono::duration<double, std::micro>(Clock::now() - submitted).count();
          ran.arrive();
        });
        std::this_thread::sleep_until(submitted + 2ms);
      }
      ran.wait();
      normalStartedMeanwhile = static_cast<double>(normalStarted.load() - normalBefore);
      stop = true;
      manager.waitUntilIdle();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  state.counters["start_p50_us"] = percentileUs(startUs, 0.5);
  state.counters["start_p99_us"] = percentileUs(startUs, 0.99);
  state.counters["normal_started"] = normalStartedMeanwhile;
}

// --- The quote service --------------------------------------------------------------------

constexpr auto kInterval = 500us;
constexpr auto kDeadline = 200ms;

std::int64_t requestCount() { return bench::scaled(2000); }

std::chrono::milliseconds serviceTime(std::int64_t id, int base, int spread) {
  return std::chrono::milliseconds(base + (id * 7919) % spread);
}

// The blocking client that may hang, as in the example: one call in five never answers.
class LegacyClient {
 public:
  explicit LegacyClient(std::int64_t id) : id_(id) {}
  std::optional<long> call() {
    std::unique_lock lock(mutex_);
    const bool hangs = id_ % 5 == 0;
    const auto answerAt = Clock::now() + serviceTime(id_, 10, 30);
    while (!cancelled_) {
      if (hangs) {
        woken_.wait(lock);
      } else if (woken_.wait_until(lock, answerAt) == std::cv_status::timeout) {
        return 2'000'000L + id_;
      }
    }
    return std::nullopt;
  }
  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    woken_.notify_all();
  }

 private:
  const std::int64_t id_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

// Polls `stop` once a millisecond for the length of its work; nothing when stopped.
std::optional<long> secondaryWork(std::int64_t id, const std::atomic<bool>& stop) {
  const auto done = Clock::now() + serviceTime(id, 20, 60);
  while (Clock::now() < done) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return 1'000'000L + id;
}

struct ServiceFigures {
  std::atomic<std::int64_t> kept{0};
};

Concurrency::task<std::vector<long>> askOurs(std::int64_t id,
                                             const Concurrency::scheduling_group& backends) {
  const Concurrency::scheduling_group::scope inBackends(backends);
  auto all = Concurrency::cancellation_token_source::create_linked_source(
      Concurrency::get_current_task_token());
  auto any = Concurrency::cancellation_token_source::create_linked_source(all.get_token());
  auto primary =
      Concurrency::create_delayed_task(serviceTime(id, 5, 25), all.get_token()).then([id] {
        return static_cast<long>(id);
      });
  auto secondary = Concurrency::create_task(
      [id] {
        const auto done = Clock::now() + serviceTime(id, 20, 60);
        while (Clock::now() < done) {
          if (Concurrency::is_task_cancellation_requested()) Concurrency::cancel_current_task();
          std::this_thread::sleep_for(1ms);
        }
        return 1'000'000L + id;
      },
      Concurrency::task_options(any.get_token()));
  auto legacy = Concurrency::create_task(
      [id] {
        LegacyClient client(id);
        const Concurrency::cancellation_callback stop(Concurrency::get_current_task_token(),
                                                      [&client] { client.cancel(); });
        if (const std::optional<long> answer = client.call()) return *answer;
        Concurrency::cancel_current_task();
      },
      Concurrency::task_options(any.get_token()));
  return Concurrency::cancel_when_done(
      primary && Concurrency::cancel_when_done(secondary || legacy, any), all);
}

Concurrency::task<long> handleOurs(std::int64_t id, const Concurrency::scheduling_group& backends) {
  const std::vector<long> parts = co_await askOurs(id, backends);
  co_return parts[0] + parts[1];
}

void quoteServiceOurs(benchmark::State& state, bool busyPolling) {
  bench::warmUpOurPool();
  const std::int64_t requests = requestCount();
  double cpu = 0;
  std::int64_t kept = 0;
  std::vector<double> latencyUs;
  int peakThreads = 0;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto begin = Clock::now();
    const Concurrency::scheduling_group backends;
    std::atomic<std::int64_t> inTime{0};
    latencyUs.assign(static_cast<std::size_t>(requests), 0.0);
    {
      Utils::ThreadManager manager(Utils::ThreadManager::Settings{
          .busyPolling = busyPolling, .priority = Utils::Priority::Precedence});
      std::vector<Concurrency::task<void>> ends;
      ends.reserve(static_cast<std::size_t>(requests));
      for (std::int64_t id = 0; id < requests; ++id) {
        const auto arrival = begin + id * kInterval;
        std::this_thread::sleep_until(arrival);
        auto job = manager.submit(
            Utils::JobOptions{
                .type = id % 10 == 0 ? Utils::TaskType::Important : Utils::TaskType::Normal,
                .deadline = arrival + kDeadline},
            [&backends](std::int64_t request) { return handleOurs(request, backends); }, id);
        ends.push_back(
            job.result().then([&inTime, &latencyUs, id, arrival](const Concurrency::task<long>& t) {
              const auto latency = Clock::now() - arrival;
              latencyUs[static_cast<std::size_t>(id)] =
                  std::chrono::duration<double, std::micro>(latency).count();
              if (t.wait() == Concurrency::task_status::completed && latency <= kDeadline) {
                inTime.fetch_add(1, std::memory_order_relaxed);
              }
            }));
        if (id % 50 == 0)
          peakThreads = std::max(peakThreads, static_cast<int>(bench::statusField("Threads:")));
      }
      for (const auto& end : ends) end.wait();
      manager.waitUntilIdle();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    cpu += processCpuSeconds() - cpuBefore;
    kept = inTime.load();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["p50_ms"] = percentileUs(latencyUs, 0.5) / 1000;
  state.counters["p99_ms"] = percentileUs(latencyUs, 0.99) / 1000;
  state.counters["peak_threads"] = peakThreads;
}

// The plain pool: each request's state, its timers and its two blocking calls, and the first
// answer of the two cancelling the other.
struct PlainRequest {
  PlainRequest(std::int64_t requestId, boost::asio::thread_pool& pool)
      : id(requestId), legacy(requestId), primaryTimer(pool), deadlineTimer(pool) {}
  const std::int64_t id;
  std::mutex mutex;
  bool decided = false;
  std::optional<long> primary;
  std::optional<long> first;
  std::atomic<bool> stopSecondary{false};
  LegacyClient legacy;
  boost::asio::steady_timer primaryTimer;
  boost::asio::steady_timer deadlineTimer;
};

void quoteServicePlain(benchmark::State& state) {
  const std::int64_t requests = requestCount();
  double cpu = 0;
  std::int64_t kept = 0;
  std::vector<double> latencyUs;
  int peakThreads = 0;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto begin = Clock::now();
    std::atomic<std::int64_t> inTime{0};
    latencyUs.assign(static_cast<std::size_t>(requests), 0.0);
    {
      boost::asio::thread_pool pool(bench::poolThreads());
      boost::asio::thread_pool blocking(Concurrency::scheduling_group::max_concurrent_bodies());
      bench::Countdown pieces(4 * requests);  // primary, deadline, secondary, legacy
      for (std::int64_t id = 0; id < requests; ++id) {
        const auto arrival = begin + id * kInterval;
        std::this_thread::sleep_until(arrival);
        auto r = std::make_shared<PlainRequest>(id, pool);
        const auto decideIfReady = [&inTime, &latencyUs, arrival](PlainRequest& q) {
          if (q.decided || !q.primary || !q.first) return;
          q.decided = true;
          const auto latency = Clock::now() - arrival;
          latencyUs[static_cast<std::size_t>(q.id)] =
              std::chrono::duration<double, std::micro>(latency).count();
          if (latency <= kDeadline) inTime.fetch_add(1, std::memory_order_relaxed);
          q.deadlineTimer.cancel();
        };
        boost::asio::post(pool, [r, &pieces, &blocking, &latencyUs, decideIfReady, arrival] {
          r->primaryTimer.expires_after(serviceTime(r->id, 5, 25));
          r->primaryTimer.async_wait(
              [r, &pieces, decideIfReady](const boost::system::error_code& ec) {
                if (!ec) {
                  const std::lock_guard lock(r->mutex);
                  r->primary = r->id;
                  decideIfReady(*r);
                }
                pieces.arrive();
              });
          r->deadlineTimer.expires_at(arrival + kDeadline);
          r->deadlineTimer.async_wait(
              [r, &pieces, &latencyUs](const boost::system::error_code& ec) {
                if (!ec) {
                  {
                    const std::lock_guard lock(r->mutex);
                    if (!r->decided) {
                      latencyUs[static_cast<std::size_t>(r->id)] =
                          std::chrono::duration<double, std::micro>(kDeadline).count();
                    }
                    r->decided = true;
                    r->primaryTimer.cancel();
                  }
                  r->stopSecondary = true;
                  r->legacy.cancel();
                }
                pieces.arrive();
              });
          boost::asio::post(blocking, [r, &pieces, decideIfReady] {
            if (const std::optional<long> answer = secondaryWork(r->id, r->stopSecondary)) {
              const std::lock_guard lock(r->mutex);
              if (!r->first) {
                r->first = answer;
                r->legacy.cancel();
              }
              decideIfReady(*r);
            }
            pieces.arrive();
          });
          boost::asio::post(blocking, [r, &pieces, decideIfReady] {
            if (const std::optional<long> answer = r->legacy.call()) {
              const std::lock_guard lock(r->mutex);
              if (!r->first) {
                r->first = answer;
                r->stopSecondary = true;
              }
              decideIfReady(*r);
            }
            pieces.arrive();
          });
        });
        if (id % 50 == 0)
          peakThreads = std::max(peakThreads, static_cast<int>(bench::statusField("Threads:")));
      }
      pieces.wait();
      pool.join();
      blocking.join();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    cpu += processCpuSeconds() - cpuBefore;
    kept = inTime.load();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["p50_ms"] = percentileUs(latencyUs, 0.5) / 1000;
  state.counters["p99_ms"] = percentileUs(latencyUs, 0.99) / 1000;
  state.counters["peak_threads"] = peakThreads;
}

const bool registered = [] {
  for (const auto& [name, priority] :
       {std::pair{"important_start/precedence", Utils::Priority::Precedence},
        std::pair{"important_start/gate", Utils::Priority::Gate}}) {
    benchmark::RegisterBenchmark(name, importantStart, priority)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("quote_service/ours", quoteServiceOurs, false)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("quote_service/ours_polling", quoteServiceOurs, true)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("quote_service/plain", quoteServicePlain)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
