#include "utils/task.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "concurrency/message_blocks.h"

namespace Utils {

Task::Task(std::int32_t taskId, Job job, int timeoutSeconds) : id(taskId) {
  if (!job) throw std::invalid_argument("Task: empty job");
  const Concurrency::cancellation_token cancelToken = cancelSource.get_token();
  setTimeout(timeoutSeconds);
  Concurrency::task<void> jobTask = Concurrency::create_task(
      [job = std::move(job)] { job(); }, Concurrency::task_options(cancelToken));
  Concurrency::task<void> guarded = cancelAfterTimeout(std::move(jobTask), cancelSource);
  // The completion check: tied to the job's token, so a chain whose job outlived its timeout
  // ends cancelled, even when the job returned on its own afterwards.
  chainTask = guarded.then(
      [cancelToken] {
        if (cancelToken.is_canceled()) Concurrency::cancel_current_task();
      },
      Concurrency::task_options(cancelToken));
}

Task& Task::operator=(Task other) noexcept {
  cancelSource = other.cancelSource;
  chainTask = std::move(other.chainTask);
  id = other.id;
  timeoutMs = other.timeoutMs;
  return *this;
}

void Task::setTimeout(int seconds) {
  if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
    throw std::out_of_range("Task timeout must be 0 to " + std::to_string(kMaxTimeoutSeconds) +
                            " seconds, not " + std::to_string(seconds));
  }
  timeoutMs = seconds * 1000;
}

// The race: the job's branch yields true once the job has completed normally, the delay's
// branch false once the delay has elapsed; the first value wins. A job that fails or is
// cancelled yields no value, so the delay decides. The final step cancels the source when the
// delay won and returns the job's task, so the guarded task ends as the job ends.
Concurrency::task<void> Task::cancelAfterTimeout(Concurrency::task<void> t,
                                                 Concurrency::cancellation_token_source cts) const {
  Concurrency::task<bool> success_task = t.then([] { return true; });
  Concurrency::task<bool> failure_task = completeAfter().then([] { return false; });
  return (failure_task || success_task).then([t = std::move(t), cts](bool jobCompleted) {
    if (!jobCompleted) cts.cancel();
    return t;
  });
}

namespace {

// The delay's blocks: a one-shot timer linked to a call block that sets a completion event.
// They are made together and freed together, by the step that runs once the event is set, so
// they share one allocation (two fewer per Task than a block each, the call's function
// included: a callback that captures only `this` is kept inside the std::function). Members are
// destroyed in reverse order: the call block first, then the timer, each waiting for a
// delivery still returning, and the event's handle last.
struct DelayBlocks {
  explicit DelayBlocks(unsigned int delayMs)
      : fireOnce(delayMs, 0), callback([this](const int&) { event.set(); }) {
    fireOnce.link_target(&callback);
  }

  Concurrency::task_completion_event<void> event;
  Concurrency::timer<int> fireOnce;
  Concurrency::call<int> callback;
};

}  // namespace

// A one-shot timer linked to a call block that sets a completion event. The blocks are owned
// by the step that runs once the event is set, which frees them. Until the step owns them,
// unique_ptr does, so a failure while building the chain leaks nothing. From the moment then()
// has returned the step may already have run (a zero delay) and freed them: release() only
// forgets the pointer.
Concurrency::task<void> Task::completeAfter() const {
  auto blocks = std::make_unique<DelayBlocks>(static_cast<unsigned int>(timeoutMs));
  blocks->fireOnce.start();
  const Concurrency::task<void> event_set(blocks->event);
  Concurrency::task<void> cleanup = event_set.then([blocks = blocks.get()] { delete blocks; });
  blocks.release();
  return cleanup;
}

}  // namespace Utils
