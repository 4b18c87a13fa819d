// A job under a deadline of its own hands it on: a sub-task created with the job's token ends
// with the job's deadline, and a blocking wait of the job's, which no polling can end, is woken
// by a callback on that token.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

// What the job saw, for main to print.
struct Seen {
  bool subTaskCancelled;
  bool wokenByDeadline;
};

Seen jobWithSubTask() {
  using namespace std::chrono_literals;
  // Inside a job: the token of its Task, which the job's deadline cancels.
  const Concurrency::cancellation_token token = Concurrency::get_current_task_token();

  const Concurrency::task<void> sub = Concurrency::create_task(
      [] {
        while (!Concurrency::is_task_cancellation_requested()) {
          std::this_thread::sleep_for(10ms);  // a step of the sub-task's long work
        }
        Concurrency::cancel_current_task();
      },
      Concurrency::task_options(token));

  // A condition variable knows nothing of cancellation: the callback wakes it. It runs at once
  // if the deadline has passed already.
  std::mutex mutex;
  std::condition_variable woken;
  bool deadline = false;
  const Concurrency::cancellation_token_registration registration = token.register_callback([&] {
    const std::lock_guard lock(mutex);
    deadline = true;
    woken.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return deadline; });
  }
  // Waits for the callback if it is still running on another thread: after this, nothing
  // touches the mutex and the condition variable of this frame any more.
  token.deregister_callback(registration);

  return Seen{.subTaskCancelled = sub.wait() == Concurrency::task_status::canceled,
              .wokenByDeadline = token.is_canceled()};
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  Utils::ThreadManager manager(Utils::ThreadManager::Settings{.timeout = 10s});

  // A deadline of one second for this job, against the manager's ten.
  const auto job = manager.submit(Utils::JobOptions{.type = Utils::TaskType::Normal, .timeout = 1s},
                                  jobWithSubTask);
  // The job returns once woken, so its result holds what it saw.
  const Seen seen = job.result().get();
  std::printf("job %d: its sub-task ended with the job's deadline: %s\n",
              static_cast<int>(job.id()), seen.subTaskCancelled ? "yes" : "no");
  std::printf("job %d: its blocking wait was woken by the deadline: %s\n",
              static_cast<int>(job.id()), seen.wokenByDeadline ? "yes" : "no");
  manager.waitUntilIdle();
}
