#pragma once

// What a submitted job shares with its handle: the cancel request, the Task once built, and the
// result, which the job's body or the manager settles once.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/task.h"
#include "threadmanager/utils/task.h"

namespace Utils::internal {

// What a submitted job shares with its handle: the request to cancel it, the Task that runs it
// once a worker has built one, and the end of its result. The manager holds it in the job's
// table entry and in the job's started state; the handle holds it too, and nothing in it
// refers to the manager, so a handle may outlive the manager.
//
// Thread safety: every call is safe from any thread. The lock guards only the Task handle, and
// nothing but copies of that handle (reference counts) is made under it: cancelling the Task
// runs the callbacks registered on its token, which is user code, so it happens after the lock.
//
// The result is settled once: the first of the job's own end (its value, its exception) and
// the manager's decision that it will never run (cancelled) wins; later settlements do nothing.
class JobControl {
 public:
  JobControl() = default;
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;
  virtual ~JobControl() = default;

  // For the handle: asks the job not to run, or, once running, cancels its Task's token; then
  // wakes the worker, which reaps a job that has not begun at its next turn.
  void requestCancel() noexcept;
  [[nodiscard]] bool cancelRequested() const noexcept {
    return cancelled.load(std::memory_order_acquire);
  }

  // For the worker: `wakeWorker` is what wakes a sleeping worker; set before the job is entered.
  void setWake(std::function<void()> wakeWorker) noexcept { wake = std::move(wakeWorker); }
  // For the worker: the Task that runs the job, which a cancel request reaches from now on; a
  // request that came first reaches it at once. detach() lets go of it once the job is reaped.
  void attach(const Task& task) noexcept;
  void detach() noexcept;

  // Ends the result with `error` unless it has ended; task_canceled ends it cancelled.
  virtual void settle(std::exception_ptr error) noexcept = 0;
  void settleCancelled() noexcept { settle(std::make_exception_ptr(Concurrency::task_canceled())); }

 private:
  std::atomic<bool> cancelled{false};
  std::function<void()> wake;  // set before the job is shared with any other thread
  Base::Mutex taskMutex;
  std::optional<Task> running TM_GUARDED_BY(taskMutex);
};

// The result of a job whose callable returns R: an event that the job's body, or the manager,
// sets once, and the event's own task, which the handle gives out. So the result is done as the
// settlement returns, before the job is reported or reaped; a settlement with task_canceled ends
// it cancelled.
template <class R>
class JobResult final : public JobControl {
 public:
  JobResult() : result(Concurrency::create_task(event)) {}

  // The job's body: calls `job` and settles the result with what it returned or threw; what it
  // threw goes on to the caller, which reports it.
  template <class F>
  void run(F& job) {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        event.set();
      } else {
        event.set(job());
      }
    } catch (...) {
      settle(std::current_exception());
      throw;
    }
  }

  // A coroutine job's body: `start` starts the coroutine and gives its task. The task given
  // back ends the way the coroutine's ends, once the result has been settled with what it gave,
  // as run() settles it, by a step; what `start` throws settles the result and goes on to the
  // caller. Out of memory for the step, with the coroutine running, it waits here for the
  // coroutine rather than lose its end.
  template <class F>
  [[nodiscard]] static Concurrency::task<void> runCoroutine(const std::shared_ptr<JobResult>& self,
                                                            F& start) {
    Concurrency::task<R> work;
    try {
      work = start();
    } catch (...) {
      self->settle(std::current_exception());
      throw;
    }
    try {
      return work.then([self](const Concurrency::task<R>& ended) {
        auto get = [&]() -> R { return ended.get(); };
        self->run(get);
      });
    } catch (...) {  // NOLINT(bugprone-empty-catch): waited for below
    }
    auto get = [&]() -> R { return work.get(); };
    self->run(get);
    return work.then([](const Concurrency::task<R>&) {});
  }

  void settle(std::exception_ptr error) noexcept override {
    static_cast<void>(event.set_exception(std::move(error)));
  }

  [[nodiscard]] const Concurrency::task<R>& task() const noexcept { return result; }

 private:
  Concurrency::task_completion_event<R> event;
  Concurrency::task<R> result;
};

}  // namespace Utils::internal
