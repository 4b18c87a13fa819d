// A long job that polls for its cancellation, ended by the manager's one-second timeout, and
// the end-of-job handler that tells how each job ended.
#include <chrono>
#include <cstdio>
#include <thread>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

const char* describe(Utils::JobEnd end) {
  switch (end) {
    case Utils::JobEnd::Returned:
      return "returned";
    case Utils::JobEnd::Threw:
      return "threw";
    case Utils::JobEnd::CancelledItself:
      return "cancelled itself";
    case Utils::JobEnd::CancelledWhileRunning:
      return "stopped by its timeout";
    case Utils::JobEnd::TimedOutBeforeStart:
      return "timed out before it started";
    case Utils::JobEnd::DroppedByShutdown:
      return "dropped by shutdown";
    case Utils::JobEnd::CancelledBeforeStart:
      return "cancelled before it started";
  }
  return "?";
}

}  // namespace

int main() {
  Utils::ThreadManager manager(/*manualStart=*/false, /*timeoutSeconds=*/1);
  // Called once per job, on the library's threads; printf keeps each line whole.
  manager.setJobEndHandler([](const Utils::JobOutcome& outcome) {
    std::printf("job %d %s\n", static_cast<int>(outcome.id), describe(outcome.end));
  });

  const auto submitted = std::chrono::steady_clock::now();
  manager.addTask(Utils::TaskType::Normal, [submitted] {
    while (!Concurrency::is_task_cancellation_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a step of the long work
    }
    const auto ran = std::chrono::steady_clock::now() - submitted;
    std::printf("the counting job ran for at least a second: %s\n",
                ran >= std::chrono::seconds(1) ? "yes" : "no");
    Concurrency::cancel_current_task();
  });
  manager.addTask(Utils::TaskType::Important, [] { std::printf("a short job ran\n"); });

  manager.waitUntilIdle();
}
