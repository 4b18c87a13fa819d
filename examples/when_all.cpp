// The results of several jobs combined: when_all over a range of their result tasks, && on two
// jobs that return nothing, and && on two jobs of which one is cancelled, which ends without
// waiting for the other.
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/thread_manager.h"

int main() {
  using namespace std::chrono_literals;
  Utils::ThreadManager manager(
      Utils::ThreadManager::Settings{.timeout = 10s, .manualStart = true, .maxRunningTasks = 4});

  // Five jobs, one square each; their values come in the order of the range.
  std::vector<Concurrency::task<int>> squares;
  for (int n = 1; n <= 5; ++n) {
    squares.push_back(manager
                          .submit(
                              Utils::TaskType::Normal, [](int k) { return k * k; }, n)
                          .result());
  }
  const Concurrency::task<std::vector<int>> all =
      Concurrency::when_all(squares.begin(), squares.end());
  const Concurrency::task<int> sum = all.then([](const std::vector<int>& values) {
    return std::accumulate(values.begin(), values.end(), 0);
  });

  // Two jobs that return nothing: && ends once both have.
  const auto config =
      manager.submit(Utils::TaskType::Important, [] { std::printf("configuration read\n"); });
  const auto cache =
      manager.submit(Utils::TaskType::Important, [] { std::printf("cache warmed\n"); });
  const Concurrency::task<void> ready = config.result() && cache.result();

  // A job that waits for `release`, and one cancelled before it could start: && ends, cancelled,
  // as soon as the cancelled one has, while the other still waits.
  const Concurrency::task_completion_event<void> release;
  const auto waiting = manager.submit(Utils::TaskType::Normal, [release] {
    Concurrency::task<void>(release).wait();
    return 1;
  });
  const auto cancelled = manager.submit(Utils::TaskType::Normal, [] { return 2; });
  cancelled.cancel();
  const Concurrency::task<std::vector<int>> both = waiting.result() && cancelled.result();

  manager.startWorkers();

  ready.wait();
  std::printf("both set-up jobs have ended\n");
  std::printf("squares:");
  for (const int square : all.get()) std::printf(" %d", square);
  std::printf("\nsum: %d\n", sum.get());
  const bool endedCancelled = both.wait() == Concurrency::task_status::canceled;
  std::printf("waiting && cancelled ended cancelled: %s; the waiting job still runs: %s\n",
              endedCancelled ? "yes" : "no", waiting.result().is_done() ? "no" : "yes");
  release.set();
  std::printf("the waiting job then returned %d\n", waiting.result().get());
  manager.waitUntilIdle();
}
