// Jobs written as coroutines: one waits for an event and a sub-task without holding a thread
// while it waits, and its result is what it co_returns; another waits for an event that nobody
// sets, and its timeout ends it at that co_await. Each is reported when its coroutine ends.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/thread_manager.h"

int main() {
  using namespace std::chrono_literals;
  using Concurrency::task;
  Utils::ThreadManager manager(Utils::ThreadManager::Settings{.timeout = 10s});
  std::mutex reportsMutex;
  std::vector<std::string> reports;
  manager.setJobEndHandler([&](const Utils::JobOutcome& outcome) {
    const std::lock_guard lock(reportsMutex);
    reports.push_back("job " + std::to_string(outcome.id) +
                      (outcome.end == Utils::JobEnd::Returned ? " returned" : " was cancelled"));
  });

  // The captures live as long as the coroutine: the manager keeps the job's callable until then.
  const Concurrency::task_completion_event<int> answer;
  auto scaled = manager.submit(
      Utils::TaskType::Normal, [answer, label = std::string("scaled")]() -> task<std::string> {
        const int value = co_await task<int>(answer);
        const int more = co_await Concurrency::create_task([] { return 2; });
        co_return label + ": " + std::to_string(value * 10 + more);
      });
  static_cast<void>(answer.set(4));
  std::printf("%s\n", scaled.result().get().c_str());

  const Concurrency::task_completion_event<void> neverSet;
  auto waiting = manager.submit(Utils::JobOptions{.timeout = 200ms},
                                [neverSet]() -> task<void> { co_await task<void>(neverSet); });
  const bool cancelled = waiting.result().wait() == Concurrency::task_status::canceled;
  std::printf("the job waiting for good ended at its 200 ms timeout: %s\n",
              cancelled ? "yes" : "no");

  manager.waitUntilIdle();
  for (const std::string& report : reports) std::printf("%s\n", report.c_str());
}
