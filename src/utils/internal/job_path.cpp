// The job path's steps outside the lock: launching a picked job as a Task, releasing a held
// Task at shutdown, and the reaping and next start on the thread that has run a job's body.
#include "utils/internal/job_path.h"

#include <utility>

#include "threadmanager/concurrency/scheduling_group.h"
#include "utils/internal/spinning_lock.h"
#include "utils/internal/timeout.h"
#include "utils/internal/wake_signal.h"

namespace Utils {

using internal::kCopyingJob;
using internal::kReleasingJob;
using internal::ScopeEntry;
using internal::SpinningLock;
using internal::tellHandler;

namespace {

// What remains until `deadline`, rounded up to a whole millisecond: none once it has passed, and
// no more than the longest timeout (submit refuses a deadline further away than that).
std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                  internal::kLongestTimeout);
}

}  // namespace

void ThreadManager::StartedJob::reapHere() noexcept { JobPath::reapInBody(*this); }

bool ThreadManager::JobPath::launch(ThreadManager& m, TaskType type, ToStart& job,
                                    const SharedHandler& handler, std::list<Held>& into,
                                    ScopeEntry& scope) {
  auto& [id, shared, control, timeout, deadline] = job;
  // Counted before the Task exists: its job may start, and be seen running, at once.
  m.runningTaskCount.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<StartedJob> started;
  try {
    scope.doing(kCopyingJob);
    started = std::make_shared<StartedJob>(m, Job(*shared), handler, m.runningBodies, id, type,
                                           control, m.wakeSignal, deadline);
  } catch (...) {
    scope.doing(kReleasingJob);
    m.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
    if (control) control->settle(std::current_exception());
    if (handler) tellHandler(*handler, {id, type, JobEnd::Threw, std::current_exception()});
    shared.reset();
    control.reset();
    return false;
  }
  scope.doing(kReleasingJob);
  try {
    const Concurrency::scheduling_group::scope inGroup(m.runningBodies->groupFor(type));
    const bool coroutine = started->job.target<CoroutineJob>() != nullptr;
    into.push_back(
        Held{Task(id, trackedBody(started),
                  deadline ? remainingUntil(*deadline) : timeout.value_or(m.getTimeoutDuration())),
             started, false, coroutine});
  } catch (...) {
    started->abandon();
    started->release();
    started->fail(std::current_exception());
    m.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
    shared.reset();
    control.reset();
    return false;
  }
  if (control) control->attach(into.back().task);
  shared.reset();  // the last reference once shutdown has dropped the table's
  control.reset();
  return true;
}

bool ThreadManager::JobPath::releaseAtShutdown(ThreadManager& m, const Held& held) noexcept {
  if (!held.started->takeReaping()) return false;
  held.task.cancel();
  held.started->takeUnrun(held.task.isDone() ? JobEnd::TimedOutBeforeStart
                                             : JobEnd::DroppedByShutdown);
  if (held.started->control) held.started->control->detach();
  m.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ThreadManager::JobPath::reapInBody(StartedJob& job) noexcept {
  if (job.bodies->closed()) return;
  ThreadManager& m = job.manager;
  try {
    reapAndStart(m, job);
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the worker goes on
  }
}

void ThreadManager::JobPath::reapAndStart(ThreadManager& m, StartedJob& job) {
  const TaskType type = job.type;
  ScopeEntry scope(&m, kReleasingJob);
  TaskTable::node_type node;
  std::optional<ToStart> next;
  SharedHandler handler;
  {
    const SpinningLock lock(m.tableMutex);
    if (m.stopped || !job.takeReaping()) return;
    node = erase(m, type, job.id);
    m.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
    if (quota(m, type) > 0) {
      // A coroutine job is the worker's to start: it keeps the count of those it holds.
      pickOldest(m, type, 1, [&](ToStart&& picked, bool coroutine) {
        if (coroutine) return false;
        next.emplace(std::move(picked));
        return true;
      });
      if (next) handler = m.endHandler;
    }
    ++runOf(m, type).inHand;
  }
  m.workerProgress.notify_all();
  m.wakeSignal->bump();  // the Important table may have emptied, which opens the gate
  if (job.control) job.control->detach();
  node = {};  // the table's copy: user code, so after the lock
  std::list<Held> started;
  bool launched = false;
  if (next) {
    if (next->control && next->control->cancelRequested()) {
      next->job.reset();
      next->control->settleCancelled();
      if (handler) tellHandler(*handler, {next->id, type, JobEnd::CancelledBeforeStart, {}});
      next->control.reset();
    } else {
      launched = launch(m, type, *next, handler, started, scope);
    }
    handler.reset();
  }
  const std::shared_ptr<StartedJob> begun = launched ? started.front().started : nullptr;
  bool stopped = false;
  {
    const SpinningLock lock(m.tableMutex);
    ClassRun& run = runOf(m, type);
    if (next && !launched) {
      node = erase(m, type, next->id);
    } else if (launched) {
      stopped = m.stopped;
      if (!stopped) run.adopted.splice(run.adopted.end(), started);
    }
    --run.inHand;
  }
  if (begun) {
    // Where the worker finds it, or ended here at shutdown: its body may begin.
    begun->release();
    if (stopped) static_cast<void>(releaseAtShutdown(m, started.front()));
  }
  node = {};
  started.clear();
  m.workerProgress.notify_all();
  m.wakeSignal->bump();  // the worker may adopt the new Task, or end
}

}  // namespace Utils
