// One side of the "million waiting jobs" row, in a process of its own so that its peak RSS and
// its threads are its own: `threadmanager_waiting_jobs ours|asio JOBS DELAY_MS`. Every job waits
// DELAY_MS at once: ours are coroutine jobs of one ThreadManager, each awaiting
// create_delayed_task under a long timeout; Asio's are awaitables co_spawned on a thread_pool of
// as many threads as our pool's core (one per usable processor), each awaiting a steady_timer.
// bench/waiting_jobs_bench.cpp runs it and reads what it prints, one "name value" a line:
// submission time per job, peak RSS per job, lateness of the jobs' ends and the threads held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common.h"
#include "bench/thread_sampler.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/delay.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/scheduling_group.h"
#include "threadmanager/concurrency/task.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::statusField;
using bench::ThreadSampler;

// Each job's due time, stamped just before its timer is armed (so that its lateness can only
// come out too large), and its lateness at its end. Both are allocated and touched before the
// baseline RSS is read, so that they count in neither side's figure.
struct Ends {
  explicit Ends(std::int64_t jobs)
      : due(static_cast<std::size_t>(jobs)), late(static_cast<std::size_t>(jobs)), left(jobs) {}

  void end(std::size_t index) noexcept {
    late[index] = Clock::now() - due[index];
    left.arrive();
  }
  [[nodiscard]] double quantileUs(double q) {
    std::sort(late.begin(), late.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(late.size() - 1));
    return std::chrono::duration<double, std::micro>(late[index]).count();
  }

  std::vector<Clock::time_point> due;
  std::vector<Clock::duration> late;
  bench::Countdown left;
};

struct Figures {
  double submitSeconds = 0;
  std::int64_t rssBeforeKb = 0;
  std::int64_t threadsBefore = 0;
};

// The baseline of a side's figures, read just before its first submission, and the sampler of
// its threads from then on (with `pool`, our pool's too).
Figures beginMeasuring(bool pool, std::unique_ptr<ThreadSampler>& sampler) {
  Figures figures;
  figures.threadsBefore = statusField("Threads:");
  figures.rssBeforeKb = statusField("VmRSS:");
  sampler = std::make_unique<ThreadSampler>(pool);
  return figures;
}

// Submits every job, waits for every end, and returns the submission time.
Figures runOurs(std::int64_t jobs, std::chrono::milliseconds delay, Ends& ends,
                std::unique_ptr<ThreadSampler>& sampler) {
  const auto limit = static_cast<std::int32_t>(jobs);
  Utils::ThreadManager manager(Utils::ThreadManager::Settings{
      .timeout = 600s, .busyPolling = false, .maxRunningTasks = limit, .maxCoroutineJobs = limit});
  manager.setJobEndHandler([&ends](const Utils::JobOutcome& outcome) {
    // Ids run from 1 in submission order.
    ends.end(static_cast<std::size_t>(outcome.id - 1));
  });
  Concurrency::create_task([] {}).wait();  // the pool's core threads exist from here
  Figures figures = beginMeasuring(true, sampler);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < jobs; ++i) {
    Clock::time_point* due = &ends.due[static_cast<std::size_t>(i)];
    manager.addTask(Utils::TaskType::Normal, [due, delay]() -> Concurrency::task<void> {
      *due = Clock::now() + delay;
      co_await Concurrency::create_delayed_task(delay);
    });
  }
  figures.submitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ends.left.wait();
  manager.waitUntilIdle();
  return figures;
}

boost::asio::awaitable<void> waitingAsio(Clock::time_point* due, std::chrono::milliseconds delay) {
  *due = Clock::now() + delay;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Figures runAsio(std::int64_t jobs, std::chrono::milliseconds delay, Ends& ends,
                std::unique_ptr<ThreadSampler>& sampler) {
  boost::asio::thread_pool pool(std::max(2u, Concurrency::usable_processors()));
  Figures figures = beginMeasuring(false, sampler);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < jobs; ++i) {
    const auto index = static_cast<std::size_t>(i);
    boost::asio::co_spawn(pool, waitingAsio(&ends.due[index], delay),
                          [&ends, index](const std::exception_ptr&) { ends.end(index); });
  }
  figures.submitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ends.left.wait();
  pool.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view side = argc == 4 ? argv[1] : "";
  if (side != "ours" && side != "asio") {
    std::fprintf(stderr, "usage: %s ours|asio JOBS DELAY_MS\n", argv[0]);
    return 2;
  }
  const std::int64_t jobs = std::max<std::int64_t>(1, std::atoll(argv[2]));
  const std::chrono::milliseconds delay(std::max<std::int64_t>(0, std::atoll(argv[3])));
  Ends ends(jobs);
  std::fill(ends.due.begin(), ends.due.end(), Clock::time_point{});
  std::fill(ends.late.begin(), ends.late.end(), Clock::duration{});
  std::unique_ptr<ThreadSampler> sampler;
  const Figures figures =
      side == "ours" ? runOurs(jobs, delay, ends, sampler) : runAsio(jobs, delay, ends, sampler);
  sampler->stop();
  const std::int64_t peakKb = statusField("VmHWM:");
  const auto perJob = [jobs](double total) { return total / static_cast<double>(jobs); };
  std::printf("submit_ns_per_job %.1f\n", perJob(figures.submitSeconds * 1e9));
  std::printf("submit_seconds %.6f\n", figures.submitSeconds);
  std::printf("peak_rss_bytes_per_job %.1f\n",
              perJob(static_cast<double>(peakKb - figures.rssBeforeKb) * 1024.0));
  std::printf("rss_before_kb %lld\n", static_cast<long long>(figures.rssBeforeKb));
  std::printf("rss_peak_kb %lld\n", static_cast<long long>(peakKb));
  std::printf("late_p50_us %.1f\n", ends.quantileUs(0.5));
  std::printf("late_p99_us %.1f\n", ends.quantileUs(0.99));
  std::printf("threads_before %lld\n", static_cast<long long>(figures.threadsBefore));
  std::printf("threads_max %lld\n", static_cast<long long>(sampler->maxProcessThreads()));
  if (side == "ours") {
    const auto stats = Concurrency::internal::poolStats();
    std::printf("pool_core_threads %zu\n", stats.coreThreads);
    std::printf("pool_threads_max %lld\n", static_cast<long long>(sampler->maxPoolThreads()));
    std::printf("pool_body_threads_max %lld\n", static_cast<long long>(sampler->maxBodyThreads()));
  } else {
    std::printf("pool_core_threads %u\n", std::max(2u, Concurrency::usable_processors()));
  }
  return 0;
}
