// The started job's bodies (a plain job's and a coroutine job's) and its ends, run or unrun.
#include "utils/internal/started_job.h"

#include <utility>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "utils/internal/caller_scope.h"
#include "utils/internal/wake_signal.h"

namespace Utils {

using internal::ScopeEntry;

Job ThreadManager::trackedBody(std::shared_ptr<StartedJob> started) {
  if (started->job.target<CoroutineJob>() != nullptr) {
    return CoroutineJob{
        [started = std::move(started)] { return StartedJob::runCoroutine(started); }};
  }
  return [started = std::move(started)] { started->run(); };
}

void ThreadManager::StartedJob::run() {
  struct Leave {
    BodyCounter& counter;
    ~Leave() { counter.leave(); }
  };
  if (!enterBody()) return;
  const Leave leave{*bodies};
  const ScopeEntry scope(bodies.get());
  if (!beginRun()) return;
  JobEnd end = JobEnd::Returned;
  std::exception_ptr error;
  try {
    job();
  } catch (const Concurrency::task_canceled&) {
    end = Concurrency::is_task_cancellation_requested() ? JobEnd::CancelledWhileRunning
                                                        : JobEnd::CancelledItself;
    error = std::current_exception();
  } catch (...) {
    end = JobEnd::Threw;
    error = std::current_exception();
  }
  finishRun(end, error);
  // Its place is free now: a submitted job's however it ended, an addTask job's once it
  // returned (its Task is done as soon as the body is). Reaped here, and the next job of its
  // class started, by the thread that ran it (JobPath::reapInBody).
  if (control || end == JobEnd::Returned) reapHere();
  if (error) std::rethrow_exception(error);
}

Concurrency::task<void> ThreadManager::StartedJob::runCoroutine(
    const std::shared_ptr<StartedJob>& self) {
  struct Leave {
    BodyCounter* counter;
    ~Leave() {
      if (counter != nullptr) counter->leave();
    }
  };
  if (!self->enterBody()) return doneTask();
  Leave leave{self->bodies.get()};
  const Concurrency::scheduling_group::scope inGroup(self->bodies->groupFor(self->type));
  const Concurrency::cancellation_token jobToken = Concurrency::get_current_task_token();
  Concurrency::task<void> work;
  {
    const ScopeEntry scope(self->bodies.get());
    if (!self->beginRun()) return doneTask();
    try {
      work = (*self->job.target<CoroutineJob>())();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      self->finishRun(endOf(error, jobToken.is_canceled()), error);
      throw;
    }
  }
  try {
    Concurrency::task<void> rest =
        work.then([self, jobToken](const Concurrency::task<void>& ended) {
          self->endCoroutine(ended, jobToken);
        });
    leave.counter = nullptr;  // the step's now
    self->markWaiting();
    return rest;
  } catch (...) {  // NOLINT(bugprone-empty-catch): no step to end the job
  }
  // Out of memory for that step, with the coroutine running (or an empty task, which then
  // ends the job as one that threw): waits for the coroutine here, holding the thread, rather
  // than lose its end or free what it refers to.
  try {
    static_cast<void>(work.wait());
  } catch (...) {  // NOLINT(bugprone-empty-catch): read from `work` below
  }
  leave.counter = nullptr;
  self->endCoroutine(work, jobToken);
  return work;
}

void ThreadManager::StartedJob::endCoroutine(const Concurrency::task<void>& work,
                                             const Concurrency::cancellation_token& jobToken) {
  std::exception_ptr error;
  try {
    work.get();
  } catch (...) {
    error = std::current_exception();
  }
  {
    const ScopeEntry scope(bodies.get());
    finishRun(endOf(error, jobToken.is_canceled()), error);
  }
  bodies->leave();
  if (error) std::rethrow_exception(error);
}

bool ThreadManager::StartedJob::enterBody() noexcept {
  // The worker runs no user code between starting the Task and release(): the wait is short.
  built.wait(false, std::memory_order_acquire);
  if (bodies->enter()) return true;
  std::uint8_t expected = kOpen;
  state.compare_exchange_strong(expected, kRefused, std::memory_order_acq_rel);
  return false;
}

bool ThreadManager::StartedJob::beginRun() noexcept {
  if (control && control->cancelRequested()) return false;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  std::uint8_t expected = kOpen;
  return state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

void ThreadManager::StartedJob::finishRun(JobEnd end, const std::exception_ptr& error) noexcept {
  job = nullptr;
  if (handler) tell(end, end == JobEnd::Threw ? error : nullptr);
  if (control) {
    finished.store(true, std::memory_order_release);
    wake->bump();
  }
}

JobEnd ThreadManager::StartedJob::endOf(const std::exception_ptr& error, bool cancelled) noexcept {
  if (!error) return JobEnd::Returned;
  try {
    std::rethrow_exception(error);
  } catch (const Concurrency::task_canceled&) {
    return cancelled ? JobEnd::CancelledWhileRunning : JobEnd::CancelledItself;
  } catch (...) {
    return JobEnd::Threw;
  }
}

Concurrency::task<void> ThreadManager::StartedJob::doneTask() {
  const Concurrency::task_completion_event<void> done;
  static_cast<void>(done.set());
  return Concurrency::task<void>(done);
}

void ThreadManager::StartedJob::markWaiting() noexcept {
  waiting.store(true, std::memory_order_release);
  wake->bump();
}

void ThreadManager::StartedJob::endUnrun(JobEnd unrun) noexcept {
  job = nullptr;
  if (control) control->settleCancelled();
  if (handler) tell(unrun, nullptr);
}

void ThreadManager::StartedJob::fail(const std::exception_ptr& error) noexcept {
  job = nullptr;
  if (control) control->settle(error);
  if (handler) tell(JobEnd::Threw, error);
}

void ThreadManager::StartedJob::tell(JobEnd end, std::exception_ptr error) const noexcept {
  internal::tellHandler(*handler, JobOutcome{id, type, end, std::move(error)});
}

}  // namespace Utils
