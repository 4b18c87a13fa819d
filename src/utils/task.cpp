// Task: a job started under its timeout on the task library, and the timeout's own tasks.
#include "threadmanager/utils/task.h"

#include <stdexcept>
#include <utility>

#include "threadmanager/concurrency/delay.h"
#include "utils/internal/timeout.h"

namespace Utils {

namespace {

// A coroutine job's body: starts the coroutine and gives its task, so that the timeout races
// the coroutine's end, not the return of `start`.
struct RunCoroutineJob {
  CoroutineJob job;
  Concurrency::task<void> operator()() const { return job(); }
};

}  // namespace

Task::Task(std::int32_t taskId, Job job, int timeoutSeconds)
    : Task(taskId, std::move(job),
           std::chrono::milliseconds(internal::timeoutInMs(timeoutSeconds, "Task"))) {}

// The task library builds the job's task and its timeout, and arms the timer, before the job
// goes to the pool: a constructor that throws has started nothing, and no job ever runs
// without its timeout.
Task::Task(std::int32_t taskId, Job job, std::chrono::milliseconds timeout) : id(taskId) {
  if (!job) throw std::invalid_argument("Task: empty job");
  timeoutMs = internal::timeoutInMs(timeout, "Task");
  if (CoroutineJob* coroutine = job.target<CoroutineJob>()) {
    chainTask = Concurrency::create_task_with_timeout(RunCoroutineJob{std::move(*coroutine)},
                                                      timeout, cancelSource);
  } else {
    chainTask = Concurrency::create_task_with_timeout(std::move(job), timeout, cancelSource);
  }
}

Task& Task::operator=(Task other) noexcept {
  cancelSource = other.cancelSource;
  chainTask = std::move(other.chainTask);
  id = other.id;
  timeoutMs = other.timeoutMs;
  return *this;
}

void Task::setTimeout(int seconds) { timeoutMs = internal::timeoutInMs(seconds, "Task"); }

Concurrency::task<void> Task::cancelAfterTimeout(Concurrency::task<void> t,
                                                 Concurrency::cancellation_token_source cts) const {
  return Concurrency::cancel_on_timeout(t, std::chrono::milliseconds(timeoutMs), cts);
}

Concurrency::task<void> Task::completeAfter() const {
  return Concurrency::create_delayed_task(std::chrono::milliseconds(timeoutMs));
}

}  // namespace Utils
