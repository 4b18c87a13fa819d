#pragma once

// Utils::Task: one job run on the task library under a timeout that cancels it cooperatively;
// Job and CoroutineJob, the jobs it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/task.h"

namespace Utils {

// A job: a callable with no arguments and no result, bound to copies of its arguments.
using Job = std::function<void()>;

// A job whose work goes on in a coroutine: `start` begins it and gives its task, and the job
// ends when that task ends, not when `start` returns. A Job that holds one (Job(CoroutineJob{...}))
// is told apart by that type: a Task runs it as a coroutine job, with the coroutine under the
// Task's token, and ends as its task ends, completed, cancelled or carrying its exception;
// anything else that calls such a Job starts the coroutine and drops its task.
//
// Lifetime: a Task destroys the CoroutineJob once `start` has returned, while the coroutine
// runs on; what the coroutine refers to must outlive it (ThreadManager keeps the job's callable
// until its coroutine has ended).
struct CoroutineJob {
  std::function<Concurrency::task<void>()> start;
  Concurrency::task<void> operator()() const { return start(); }
};

// One job run asynchronously under a timeout. Construction starts it: the job runs as a task of
// the task library, tied to this Task's own cancellation source, under a timeout of the task
// library (Concurrency::create_task_with_timeout). When the timeout elapses first, the source is
// cancelled by the timer thread itself, so that nothing any other code does (blocking bodies,
// continuations or timer callbacks) holds a timeout up; a job that polls
// Concurrency::is_task_cancellation_requested() can then end itself with
// Concurrency::cancel_current_task(). isDone() turns true once the chain has ended:
//   - a job that returns before the timeout: when it returns (the source is never cancelled);
//   - a job still running at the timeout: when it ends, by cancelling itself or returning;
//   - a job that throws, or cancels itself before the timeout: only once the timeout has passed.
// A Task never reports how the job ended (ThreadManager's end-of-job handler does). Both of these
// are intended:
//   - the timeout counts from construction, not from the job's start, so a job that no thread of
//     the task library has taken by then never runs (with a timeout of 0, or behind a
//     saturated pool, some jobs end unrun);
//   - a job that throws or cancels itself keeps its Task not done until the timeout has
//     elapsed, so a worker holding the Task keeps its place taken until then.
//
// Ownership: a Task is a value of two shared handles and two integers. Copies share the
// cancellation state and the chain, so every copy answers isDone() and getId() alike. Nothing in
// the chain refers to the Task object itself, so any copy may be moved or destroyed at any time;
// destroying every copy neither cancels the job nor waits for it, and the chain and its timer
// finish and are freed on their own. A job that completes before its timeout disarms and frees
// the timer then: what a done Task holds is its cancellation state and its last task, however
// long its timeout. A job that throws or cancels itself keeps the timer until the timeout has
// elapsed, as its Task is done only then.
//
// Failure: a constructor that throws (std::bad_alloc included) has started nothing; the job is
// handed to the task library only once everything else has been built.
//
// Thread safety: distinct Tasks, safe; the timeout of one never cancels another's job. Shared
// Task: the const calls (isDone, getId, getTimeout) are safe from several threads at once, as
// isDone() reads state that the task library keeps consistent while the chain advances on its
// threads; setTimeout and assignment need exclusive access, like any value.
//
// Memory ordering: a thread that sees isDone() true also sees every write the job made.
class Task {
 public:
  // The largest timeout whose value in milliseconds fits in a signed 32-bit integer.
  static constexpr int kMaxTimeoutSeconds = std::numeric_limits<std::int32_t>::max() / 1000;

  // Starts `job` under a timeout of `timeoutSeconds` (0 to kMaxTimeoutSeconds), counted from
  // now. Throws std::out_of_range for a timeout outside that range and std::invalid_argument
  // for an empty job; nothing is started then.
  Task(std::int32_t taskId, Job job, int timeoutSeconds);
  // The same with a timeout of any whole number of milliseconds from 0 to the largest signed
  // 32-bit value; throws std::out_of_range outside that range.
  Task(std::int32_t taskId, Job job, std::chrono::milliseconds timeout);
  Task(const Task& other) = default;
  Task& operator=(Task other) noexcept;
  ~Task() = default;

  [[nodiscard]] bool isDone() const { return chainTask.is_done(); }

  // Calls `notify` once the chain has ended, however it ended (at once if it has), on a thread
  // of the task library: for an owner that sleeps until a Task is done instead of polling
  // isDone(). A thread that `notify` wakes sees isDone() true. Safe from any thread, on every
  // copy; `notify` should not throw (what it throws is dropped).
  template <class F>
  void whenDone(F notify) const {
    static_cast<void>(chainTask.then(
        [notify = std::move(notify)](const Concurrency::task<void>&) mutable { notify(); }));
  }

  [[nodiscard]] std::int32_t getId() const noexcept { return id; }

  // Requests cancellation of the job now, as an elapsed timeout does: a job not yet started
  // never runs, and a running job learns it at its next cancellation query. The chain still ends
  // by the timeout's rules: at once when the job then returns normally, otherwise (the job never
  // ran, cancelled itself or threw) not before the timeout has elapsed. Idempotent; safe from any
  // thread, on every copy.
  void cancel() const noexcept { cancelSource.cancel(); }

  // Sets the stored timeout; the running timer keeps the delay it was armed with. Throws
  // std::out_of_range outside 0 to kMaxTimeoutSeconds and then changes nothing.
  void setTimeout(int seconds);
  [[nodiscard]] int getTimeout() const noexcept { return timeoutMs / 1000; }

  // The timeout of the constructor, for a task made elsewhere (Concurrency::cancel_on_timeout
  // with the stored timeout): cancelAfterTimeout races `t` against a delay of the stored timeout
  // and cancels `cts`, on the timer thread, when the delay elapses before `t` has completed
  // normally; the task it returns ends the way `t` ends, and never before the delay unless `t`
  // completed first, in which case the delay's timer is disarmed and freed. completeAfter
  // returns a task that completes once that delay has elapsed, after its timer has been freed
  // (Concurrency::create_delayed_task). Both throw std::bad_alloc, having armed nothing, when
  // out of memory.
  [[nodiscard]] Concurrency::task<void> cancelAfterTimeout(
      Concurrency::task<void> t, Concurrency::cancellation_token_source cts) const;
  [[nodiscard]] Concurrency::task<void> completeAfter() const;

 private:
  Concurrency::cancellation_token_source cancelSource;
  Concurrency::task<void> chainTask;  // the job under its timeout: the completion check
  std::int32_t id;
  std::int32_t timeoutMs = 0;
};

}  // namespace Utils
