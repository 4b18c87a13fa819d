// The started job: the copy of a job that its Task's body runs, with the protocol that decides
// who ends it and who reaps it; and the body counter, which every body enters and shutdown
// closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "threadmanager/concurrency/scheduling_group.h"
#include "threadmanager/concurrency/task.h"
#include "threadmanager/utils/internal/job_control.h"
#include "threadmanager/utils/thread_manager.h"

namespace Utils {

namespace internal {

[[nodiscard]] inline bool isImportant(TaskType type) noexcept {
  return type == TaskType::Important;
}

}  // namespace internal

// Counts the job bodies running, and closes for good at shutdown. `state` is twice the number
// of bodies inside, plus 1 once closed, so that entering and the closed test are one atomic
// step: a body either entered before the close, and is waited for, or sees the close and never
// runs. Every job holds the counter by shared_ptr, so a body that ends after the manager is gone
// still has it.
// The counter also holds the manager's scheduling group, so that a coroutine job's segments,
// which start from inside a body, are bodies of that group too.
struct ThreadManager::BodyCounter {
  std::atomic<std::uint32_t> state{0};
  const Concurrency::scheduling_group group;
  // The Important class's group under Priority::Precedence, whose bodies come first.
  const Concurrency::scheduling_group firstGroup{Concurrency::scheduling_group::priority::high};
  bool importantFirst = false;  // set by the constructor, before any worker

  [[nodiscard]] const Concurrency::scheduling_group& groupFor(TaskType type) const noexcept {
    return importantFirst && internal::isImportant(type) ? firstGroup : group;
  }

  [[nodiscard]] bool enter() noexcept {
    if ((state.fetch_add(2, std::memory_order_acquire) & 1U) == 0) return true;
    leave();
    return false;
  }
  // Once closed, every leave wakes the waiters: one may wait for all bodies but its own.
  void leave() noexcept {
    if ((state.fetch_sub(2, std::memory_order_release) & 1U) != 0) state.notify_all();
  }
  void close() noexcept { state.fetch_or(1, std::memory_order_relaxed); }
  [[nodiscard]] bool closed() const noexcept {
    return (state.load(std::memory_order_relaxed) & 1U) != 0;
  }
  // Waits until no more than `kept` bodies are inside; called after close().
  void waitUntilAtMost(std::uint32_t kept) const noexcept {
    for (std::uint32_t seen = state.load(std::memory_order_acquire); (seen >> 1) > kept;
         seen = state.load(std::memory_order_acquire)) {
      state.wait(seen, std::memory_order_acquire);
    }
  }
};

// One job that a worker has started: the copy of it that its Task's body runs, and who ends it
// and who reaps it, shared by the thread that launched it (the class's worker, or the thread of
// a body that ran the job before it: JobPath::launch), the worker that holds it beside its Task,
// and the Task's body on a thread of the pool.
//
// Who ends the job. `state` says who has the job's end; whoever takes it from open (or from
// refused) destroys the copy and then reports the end, once:
//
//   state    moved by                               to       frees the copy, reports
//   -------  -------------------------------------  -------  ------------------------------------
//   open     body: beginRun                          running  body, once the job has ended:
//                                                             Returned, Threw, CancelledItself or
//                                                             CancelledWhileRunning
//   open     body: enterBody, the counter closed     refused  nobody yet: the worker, below
//   open     worker: takeCancelled (poll), the       taken    worker: CancelledBeforeStart
//            handle's cancel before the body began
//   open     worker: takeUnrun (poll), the Task done taken    worker: TimedOutBeforeStart
//            with the body never begun
//   open     worker: takeUnrun at shutdown           taken    worker: TimedOutBeforeStart if the
//                                                             Task was done, else DroppedByShutdown
//   open     launcher: abandon, the Task not built   taken    launcher, by fail: Threw
//   refused  worker: takeUnrun (poll, shutdown)      taken    worker: DroppedByShutdown
//   running  worker: takeUnrun                       taken    nobody: the body has the end
//   taken    nobody: final
//
// "worker" there is whoever holds the Task: the class's worker, or at shutdown the body thread
// that launched it and found the manager stopped (JobPath::releaseAtShutdown). A body that
// beginRun turns away (its handle's cancel, its deadline passed) leaves the state open and
// returns, so that its Task ends and the worker takes the job's end as above. The body takes it
// while it is still counted as running, and the worker before it reaps the job or ends, so the
// copy is gone before its job leaves the table, and before shutdown has waited for the workers
// and the bodies.
//
// Who reaps the job. `reapTaken` goes from false to true once, by the first of
//
//   body's thread: reapInBody, after the report      a submitted job however it ended, an addTask
//                  (not once shutdown has begun)      job that returned
//   worker: poll                                      the Task done, the handle's cancel taken, or
//                                                     a submitted job's body ended (finished)
//   worker: releaseAtShutdown                         every Task it holds
//
// and whoever takes it erases the job from its table, frees its place and takes it off the
// running count; the worker drops a held Task whose reaping the body's thread took.
//
// The other flags each have one writer and one reader. `built`: the launcher sets it once the
// Task is held where the worker finds it, or failed to be built (release), and the body waits
// for it before anything else, so that a job never runs without its timeout, and a Task that
// could not be built ends as a job that threw, whatever the task library had started of it.
// `finished`: a submitted job's body sets it after its report, so that the worker frees the
// job's place before the Task's chain has ended. `waiting`: a coroutine job's body sets it once
// the coroutine's first segment has returned, so that the worker gives back its running place.
//
// A coroutine job's body (runCoroutine) begins the same way and starts the coroutine; the rest
// of the body, from the copy's destruction on, runs once the coroutine has ended, and the body
// counts as running until then, so that its copy, and so what the coroutine refers to, outlives
// it, and shutdown waits for it.
struct ThreadManager::StartedJob {
  enum State : std::uint8_t { kOpen, kRunning, kRefused, kTaken };

  StartedJob(ThreadManager& owner, Job copy, SharedHandler h, std::shared_ptr<BodyCounter> counter,
             std::int32_t jobId, TaskType jobType, std::shared_ptr<internal::JobControl> jobControl,
             std::shared_ptr<WakeSignal> wakeOnEnd,
             std::optional<std::chrono::steady_clock::time_point> jobDeadline) noexcept
      : manager(owner),
        job(std::move(copy)),
        handler(std::move(h)),
        bodies(std::move(counter)),
        id(jobId),
        type(jobType),
        control(std::move(jobControl)),
        wake(std::move(wakeOnEnd)),
        deadline(jobDeadline) {}

  // The body of the job's Task. The manager's own exceptions stay here; the job's go on to the
  // Task, which ends as the job ended.
  void run();

  // See JobPath::reapInBody.
  void reapHere() noexcept;

  // Whether the job's reaping is taken, by its body's thread or by the worker; the first to
  // take it erases the job from its table and frees its place.
  [[nodiscard]] bool takeReaping() noexcept {
    return !reapTaken.exchange(true, std::memory_order_acq_rel);
  }
  [[nodiscard]] bool reapingTaken() const noexcept {
    return reapTaken.load(std::memory_order_acquire);
  }

  // The body of a coroutine job's Task, which ends the way the job's coroutine ends. Under the
  // Task's token, so the coroutine runs under it, and in the manager's group, so its segments
  // are bodies of that group. The rest of the body (endCoroutine) is a step after the
  // coroutine's task, whatever the job's token: one that a cancellation (a timeout, shutdown)
  // makes due for every job at once is a step's work, as the coroutine's own unwinding is.
  static Concurrency::task<void> runCoroutine(const std::shared_ptr<StartedJob>& self);

  // The ended coroutine's job ends as it did: the copy, the report, the place, then the body
  // counter; rethrows what the coroutine ended with, for the Task.
  void endCoroutine(const Concurrency::task<void>& work,
                    const Concurrency::cancellation_token& jobToken);

  // The start of either body: waits until the Task is built, and enters the body counter
  // unless shutdown has closed it, which marks the job refused.
  [[nodiscard]] bool enterBody() noexcept;

  // Inside the counter: whether the body takes the job's end, which it does unless the job's
  // handle cancelled it before it began, or its deadline passed before (the worker ends it as
  // never run), or the worker took it.
  [[nodiscard]] bool beginRun() noexcept;

  // The end of a body that ran the job: the copy goes, then the report, then a submitted job's
  // place is free.
  void finishRun(JobEnd end, const std::exception_ptr& error) noexcept;

  // How a body that ended with `error` (null: it returned) ended, `cancelled` telling whether
  // its token had been cancelled by then.
  [[nodiscard]] static JobEnd endOf(const std::exception_ptr& error, bool cancelled) noexcept;

  // The task of a body that ends at once.
  [[nodiscard]] static Concurrency::task<void> doneTask();

  // A coroutine job whose first segment has returned: from then on its code runs only in the
  // segments that its co_awaits resume, as bodies of the pool, so the worker gives back its
  // running place.
  void markWaiting() noexcept;
  [[nodiscard]] bool isWaiting() const noexcept { return waiting.load(std::memory_order_acquire); }

  // For the worker: whether a submitted job's body has ended and reported, so that its place
  // is free before its Task's chain has ended.
  [[nodiscard]] bool endedEarly() const noexcept {
    return control && finished.load(std::memory_order_acquire);
  }

  // For the worker: ends a submitted job that its handle cancelled as never run, if its body
  // has not begun; true then.
  [[nodiscard]] bool takeCancelled() noexcept {
    if (!control || !control->cancelRequested()) return false;
    std::uint8_t expected = kOpen;
    if (!state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return false;
    endUnrun(JobEnd::CancelledBeforeStart);
    return true;
  }

  // For the worker, once it has built the Task or failed to: lets the body begin.
  void release() noexcept {
    built.store(true, std::memory_order_release);
    built.notify_all();
  }

  // For the worker: ends the job as never run (`unrun`, or dropped if its body was turned away),
  // unless the body has begun and ends it itself.
  void takeUnrun(JobEnd unrun) noexcept {
    switch (state.exchange(kTaken, std::memory_order_acq_rel)) {
      case kOpen:
        endUnrun(unrun);
        break;
      case kRefused:
        endUnrun(JobEnd::DroppedByShutdown);
        break;
      default:
        break;
    }
  }
  void endUnrun(JobEnd unrun) noexcept;
  // For the worker whose Task could not be built: before release(), takes the job, so that its
  // body, if the task library runs it, finds it taken; after release(), fail() ends it as one
  // that threw `error`.
  void abandon() noexcept { state.store(kTaken, std::memory_order_relaxed); }
  void fail(const std::exception_ptr& error) noexcept;

  void tell(JobEnd end, std::exception_ptr error) const noexcept;

  // Alive while the body is counted and the counter open: shutdown and the destructor wait for
  // the bodies, and a body that destroys its own manager finds the counter closed.
  ThreadManager& manager;
  Job job;                      // the copy; emptied by whoever takes the state from open
  const SharedHandler handler;  // null without a handler
  const std::shared_ptr<BodyCounter> bodies;
  const std::int32_t id;
  const TaskType type;
  const std::shared_ptr<internal::JobControl> control;  // null for addTask
  const std::shared_ptr<WakeSignal> wake;
  const std::optional<std::chrono::steady_clock::time_point> deadline;  // a submitted job's
  std::atomic<std::uint8_t> state{kOpen};
  std::atomic<bool> built{false};
  std::atomic<bool> finished{false};  // a submitted job's body has ended and reported
  std::atomic<bool> reapTaken{false};
  std::atomic<bool> waiting{false};  // a coroutine job's first segment has returned
};

}  // namespace Utils
