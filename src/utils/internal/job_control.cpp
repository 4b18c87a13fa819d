// A submitted job's cancel request, and the Task it reaches once attached.
#include "threadmanager/utils/internal/job_control.h"

namespace Utils::internal {

void JobControl::requestCancel() noexcept {
  cancelled.store(true, std::memory_order_release);
  std::optional<Task> toCancel;
  {
    const Base::MutexLock lock(taskMutex);
    toCancel = running;
  }
  if (toCancel) toCancel->cancel();
  if (wake) wake();
}

// The flag is stored before the lock in requestCancel() and read after it here, so either the
// request finds the Task attached or this finds the request.
void JobControl::attach(const Task& task) noexcept {
  {
    const Base::MutexLock lock(taskMutex);
    running = task;
  }
  if (cancelRequested()) task.cancel();
}

void JobControl::detach() noexcept {
  std::optional<Task> released;
  const Base::MutexLock lock(taskMutex);
  released.swap(running);
}

}  // namespace Utils::internal
