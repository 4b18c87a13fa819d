// Uses the installed library as any program would: one important job that finishes, and one
// normal job that would count for ever and is stopped by its one-second timeout. Exits with 0
// when both behaved so.
#include <cstdint>
#include <future>
#include <iostream>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/utils/thread_manager.h"

int main() {
  std::promise<std::int64_t> sum;
  std::promise<void> timedOut;
  std::future<std::int64_t> sumDone = sum.get_future();
  std::future<void> timedOutDone = timedOut.get_future();

  // Declared after the promises, so its destructor has ended every job before they go.
  Utils::ThreadManager manager(/*manualStart=*/false, /*timeoutSeconds=*/1);

  manager.addTask(
      Utils::TaskType::Important,
      [&sum](int last) {
        std::int64_t total = 0;
        for (int k = 1; k <= last; ++k) total += k;
        sum.set_value(total);
      },
      1000);

  manager.addTask(Utils::TaskType::Normal, [&timedOut] {
    volatile std::uint64_t turns = 0;
    while (!Concurrency::is_task_cancellation_requested()) turns = turns + 1;
    timedOut.set_value();
    Concurrency::cancel_current_task();
  });

  const std::int64_t total = sumDone.get();
  timedOutDone.wait();  // returns once the timeout has stopped the counting job
  if (total != 500500) {
    std::cerr << "consumer: wrong sum " << total << '\n';
    return 1;
  }
  std::cout << "consumer: ok\n";
  return 0;
}
