#include "threadmanager/utils/task.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "threadmanager/concurrency/delay.h"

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
    : Task(taskId, std::move(job), std::chrono::milliseconds(checkedSeconds(timeoutSeconds))) {}

// The task library builds the job's task and its timeout, and arms the timer, before the job
// goes to the pool: a constructor that throws has started nothing, and no job ever runs
// without its timeout.
Task::Task(std::int32_t taskId, Job job, std::chrono::milliseconds timeout) : id(taskId) {
  if (!job) throw std::invalid_argument("Task: empty job");
  if (timeout.count() < 0 || timeout.count() > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("Task timeout must be 0 to " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()) + " ms, not " +
                            std::to_string(timeout.count()));
  }
  timeoutMs = static_cast<std::int32_t>(timeout.count());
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

std::int32_t Task::checkedSeconds(int seconds) {
  if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
    throw std::out_of_range("Task timeout must be 0 to " + std::to_string(kMaxTimeoutSeconds) +
                            " seconds, not " + std::to_string(seconds));
  }
  return seconds * 1000;
}

void Task::setTimeout(int seconds) { timeoutMs = checkedSeconds(seconds); }

Concurrency::task<void> Task::cancelAfterTimeout(Concurrency::task<void> t,
                                                 Concurrency::cancellation_token_source cts) const {
  return Concurrency::cancel_on_timeout(t, std::chrono::milliseconds(timeoutMs), cts);
}

Concurrency::task<void> Task::completeAfter() const {
  return Concurrency::create_delayed_task(std::chrono::milliseconds(timeoutMs));
}

}  // namespace Utils
