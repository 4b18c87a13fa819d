// Jobs submitted with a handle each: a value, an exception, a job of its own short deadline
// that polls for its cancellation, and one cancelled before it could start.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/utils/thread_manager.h"

int main() {
  using namespace std::chrono_literals;
  Utils::ThreadManager manager(Utils::ThreadManager::Settings{.timeout = 10s, .manualStart = true});

  auto sum = manager.submit(
      Utils::TaskType::Normal, [](int a, int b) { return a + b; }, 2, 3);
  auto failing = manager.submit(Utils::TaskType::Normal,
                                []() -> std::string { throw std::runtime_error("no such file"); });
  auto deadline =
      manager.submit(Utils::JobOptions{.type = Utils::TaskType::Normal, .timeout = 200ms}, [] {
        while (!Concurrency::is_task_cancellation_requested()) {
          std::this_thread::sleep_for(10ms);  // a step of the long work
        }
        Concurrency::cancel_current_task();
      });
  auto unwanted = manager.submit(Utils::TaskType::Normal, [] { std::printf("never printed\n"); });
  unwanted.cancel();
  manager.startWorkers();

  std::printf("job %d: 2 + 3 = %d\n", static_cast<int>(sum.id()), sum.result().get());
  try {
    static_cast<void>(failing.result().get());
  } catch (const std::exception& e) {
    std::printf("job %d threw: %s\n", static_cast<int>(failing.id()), e.what());
  }
  const bool stopped = deadline.result().wait() == Concurrency::task_status::canceled;
  std::printf("job %d stopped by its 200 ms deadline: %s\n", static_cast<int>(deadline.id()),
              stopped ? "yes" : "no");
  const bool cancelled = unwanted.result().wait() == Concurrency::task_status::canceled;
  std::printf("job %d cancelled before it ran: %s\n", static_cast<int>(unwanted.id()),
              cancelled ? "yes" : "no");
  manager.waitUntilIdle();
}
