#pragma once

// Utils::JobHandle: what ThreadManager::submit gives back for one job (its id, the task of its
// result, cancel()).

#include <cstdint>
#include <memory>
#include <utility>

#include "threadmanager/concurrency/task.h"
#include "threadmanager/utils/internal/job_control.h"

namespace Utils {

// The handle to one job given to ThreadManager::submit: its id, the task of its result, and a
// way to cancel that one job.
//
// result() ends with what the job's callable returned, carrying what it threw, or cancelled
// when the job never ran (cancelled before it began, its timeout elapsed before it began, or
// shutdown dropped it) or ended itself with Concurrency::cancel_current_task() (as a job does
// that sees its timeout or its cancellation). A job that ignores its cancellation and returns
// still gives its value. The result is done before the job is reported to the end-of-job
// handler, and so once waitUntilIdle() or shutdown() has returned. For a coroutine job, whose
// callable returns Concurrency::task<R>, the handle is a JobHandle<R>: result() ends as the
// coroutine's task ended, with what it co_returned.
//
// cancel(): a job that has not begun never runs; its worker reaps it when it next looks at it
// and reports it as JobEnd::CancelledBeforeStart. A running job has its token cancelled, which
// it sees through Concurrency::is_task_cancellation_requested(); it is not stopped. Idempotent,
// and too late once the job has ended: the result stays as it is.
//
// Thread safety: distinct handles, safe. A shared handle: every call is safe from any thread.
//
// Lifetime: the handle refers to the job's state, never to the manager: it neither keeps the
// manager alive nor touches it, and may outlive it. cancel() after the manager is gone changes
// nothing (every job ended by then), and result() gives the result it ended with.
template <class R>
class JobHandle {
 public:
  // An empty handle: id() 0, result() an empty task, cancel() does nothing.
  JobHandle() noexcept = default;

  [[nodiscard]] std::int32_t id() const noexcept { return jobId; }
  [[nodiscard]] Concurrency::task<R> result() const {
    return control ? control->task() : Concurrency::task<R>();
  }
  void cancel() const noexcept {
    if (control) control->requestCancel();
  }

 private:
  friend class ThreadManager;
  JobHandle(std::int32_t id, std::shared_ptr<internal::JobResult<R>> state) noexcept
      : jobId(id), control(std::move(state)) {}

  std::int32_t jobId = 0;
  std::shared_ptr<internal::JobResult<R>> control;
};

}  // namespace Utils
