#include "threadmanager/utils/thread_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/fork.h"
#include "threadmanager/concurrency/spin_wait.h"

namespace Utils {

namespace {

constexpr std::int32_t kLastIdBeforeWrap = 2'000'000'000;
// The pause of a busy-polling worker between two turns that found nothing to do: short beside
// a job's time slice, long beside one look at the lock and the Tasks.
constexpr std::chrono::microseconds kPollPause{1};
// The Tasks a worker makes room for when it starts; the room doubles, up to the running limit,
// whenever a turn could have started more, so that it follows the jobs that run.
constexpr std::size_t kFirstRoom = 16;

// Holds the manager's lock for one short step, as Base::MutexLock does, but takes it spinning
// briefly first: the threads that end jobs, the worker and the submitters each hold it for a few
// table accesses, so a thread that finds it taken usually gets it within a few pauses, where
// sleeping on it would cost a wake-up for each hand-over of the lock.
class TM_SCOPED_CAPABILITY SpinningLock {
 public:
  explicit SpinningLock(Base::Mutex& m) TM_ACQUIRE(m) : mutex(m) {
    for (int look = 0; look < kLooks; ++look) {
      if (mutex.try_lock()) return;
      Concurrency::spin_for(std::chrono::nanoseconds(0));  // one round of pauses
    }
    mutex.lock();
  }
  ~SpinningLock() TM_RELEASE() { mutex.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  static constexpr int kLooks = 32;
  Base::Mutex& mutex;
};

bool isImportant(TaskType type) noexcept { return type == TaskType::Important; }

std::int32_t timeoutInMs(int seconds) {
  if (seconds < 0 || seconds > Task::kMaxTimeoutSeconds) {
    throw std::out_of_range("ThreadManager timeout must be 0 to " +
                            std::to_string(Task::kMaxTimeoutSeconds) + " seconds, not " +
                            std::to_string(seconds));
  }
  return seconds * 1000;
}

// What remains until `deadline`, rounded up to a whole millisecond: none once it has passed, and
// no more than the longest timeout (submit refuses a deadline further away than that).
std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                  std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max()));
}

std::int32_t timeoutInMs(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0 || timeout.count() > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("ThreadManager timeout must be 0 to " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()) + " ms, not " +
                            std::to_string(timeout.count()));
  }
  return static_cast<std::int32_t>(timeout.count());
}

std::int32_t checkedLimit(std::int32_t limit) {
  if (limit < 1) {
    throw std::invalid_argument("ThreadManager: the running limit must be at least 1, not " +
                                std::to_string(limit));
  }
  return limit;
}

// The manager job bodies and workers that the calling thread is inside, innermost first. A body
// and a worker loop each push an entry on their way in and pop it on their way out, so that a
// call back into the manager from job code can tell that it would wait for itself. `owner` is
// the body counter of a body's manager (which the body keeps alive, so the address is never
// reused while the entry exists) or the manager of a worker.
// A worker also names the user code it is running (`activity`), so that a call that cannot be
// served from there says what it came from; `reporting` says that the end-of-job handler runs
// in the scope now, which a refused call names instead.
struct CallerScope {
  const void* owner;
  CallerScope* outer;
  const char* activity;
  bool reporting = false;
};
constinit thread_local CallerScope* innermostScope = nullptr;

class ScopeEntry {
 public:
  explicit ScopeEntry(const void* owner, const char* activity = "a job's body") noexcept
      : entry_{owner, innermostScope, activity} {
    innermostScope = &entry_;
  }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;
  ~ScopeEntry() { innermostScope = entry_.outer; }

  void doing(const char* activity) noexcept { entry_.activity = activity; }

 private:
  CallerScope entry_;
};

// What the innermost scope of `owner` on this thread is running; null outside its scopes.
const char* activityOf(const void* owner) noexcept {
  for (const CallerScope* scope = innermostScope; scope != nullptr; scope = scope->outer) {
    if (scope->owner == owner) return scope->activity;
  }
  return nullptr;
}

// What a worker runs of user code, for activityOf.
constexpr const char* kCopyingJob = "the copy of a job that a worker makes for its Task";
constexpr const char* kReleasingJob =
    "the destruction of a job's copy, or the end-of-job handler of a job that did not run, on a "
    "worker";
constexpr const char* kReportingDropped =
    "the end-of-job handler of a job that shutdown dropped, on the thread that shuts down";

std::uint32_t scopesOf(const void* owner) noexcept {
  std::uint32_t count = 0;
  for (const CallerScope* scope = innermostScope; scope != nullptr; scope = scope->outer) {
    if (scope->owner == owner) ++count;
  }
  return count;
}

// Tells the end-of-job handler. Every report is made inside a scope of the manager (the body's,
// the worker's, or that of the thread that shuts down), which is marked as reporting while the
// handler runs. What it throws has nobody to go to: a pool thread or a worker must go on, and
// the job's end is already decided.
void tellHandler(const JobEndHandler& handler, const JobOutcome& outcome) noexcept {
  CallerScope* const scope = innermostScope;
  const bool wasReporting = scope != nullptr && scope->reporting;
  if (scope != nullptr) scope->reporting = true;
  try {
    handler(outcome);
  } catch (...) {  // NOLINT(bugprone-empty-catch): documented on setJobEndHandler
  }
  if (scope != nullptr) scope->reporting = wasReporting;
}

}  // namespace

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
    return importantFirst && isImportant(type) ? firstGroup : group;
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

// A generation count that a worker without busy polling sleeps on: it reads the count before
// it looks at its tables and Tasks, and sleeps only while the count still holds that value, so
// an event that comes after the look, and bumps the count, is never slept through.
struct ThreadManager::WakeSignal {
  std::atomic<std::uint32_t> generation{0};
  std::atomic<std::uint32_t> sleepers{0};  // workers inside waitPast, for sleepingWorkers()

  void bump() noexcept {
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
  }
  [[nodiscard]] std::uint32_t read() const noexcept {
    return generation.load(std::memory_order_acquire);
  }
  void waitPast(std::uint32_t seen) noexcept {
    sleepers.fetch_add(1, std::memory_order_relaxed);
    generation.wait(seen, std::memory_order_acquire);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
};

// One job that a worker has started: the copy of it that its Task's body runs, and who ends it,
// shared by the worker, which holds it beside the Task, and by the body. `state` says who has the
// job's end: nobody yet (open), the body, which has begun (running), or the worker (taken), which
// found the Task done with the body never begun, found it held at shutdown, or could not build
// its Task. Whoever takes the state from open destroys the copy and reports the end: the body
// once the job has returned, while it is still counted as running; the worker before it reaps
// the job or ends. So the copy is gone before its job leaves the table, and before shutdown has
// waited for the workers and the bodies. A body that the closed counter turned away marks the
// state refused and leaves its copy to the worker, which then reports the job dropped by shutdown
// rather than timed out. The body begins only once the worker has finished building its Task, or
// failed to: a job never runs without its timeout, and a Task that could not be built ends as a
// job that threw, whatever the task library had started of it.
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
  void run() {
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
  static Concurrency::task<void> runCoroutine(const std::shared_ptr<StartedJob>& self) {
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

  // The ended coroutine's job ends as it did: the copy, the report, the place, then the body
  // counter; rethrows what the coroutine ended with, for the Task.
  void endCoroutine(const Concurrency::task<void>& work,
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

  // The start of either body: waits until the Task is built, and enters the body counter
  // unless shutdown has closed it, which marks the job refused.
  [[nodiscard]] bool enterBody() noexcept {
    // The worker runs no user code between starting the Task and release(): the wait is short.
    built.wait(false, std::memory_order_acquire);
    if (bodies->enter()) return true;
    std::uint8_t expected = kOpen;
    state.compare_exchange_strong(expected, kRefused, std::memory_order_acq_rel);
    return false;
  }

  // Inside the counter: whether the body takes the job's end, which it does unless the job's
  // handle cancelled it before it began, or its deadline passed before (the worker ends it as
  // never run), or the worker took it.
  [[nodiscard]] bool beginRun() noexcept {
    if (control && control->cancelRequested()) return false;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    std::uint8_t expected = kOpen;
    return state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
  }

  // The end of a body that ran the job: the copy goes, then the report, then a submitted job's
  // place is free.
  void finishRun(JobEnd end, const std::exception_ptr& error) noexcept {
    job = nullptr;
    if (handler) tell(end, end == JobEnd::Threw ? error : nullptr);
    if (control) {
      finished.store(true, std::memory_order_release);
      wake->bump();
    }
  }

  // How a body that ended with `error` (null: it returned) ended, `cancelled` telling whether
  // its token had been cancelled by then.
  [[nodiscard]] static JobEnd endOf(const std::exception_ptr& error, bool cancelled) noexcept {
    if (!error) return JobEnd::Returned;
    try {
      std::rethrow_exception(error);
    } catch (const Concurrency::task_canceled&) {
      return cancelled ? JobEnd::CancelledWhileRunning : JobEnd::CancelledItself;
    } catch (...) {
      return JobEnd::Threw;
    }
  }

  // The task of a body that ends at once.
  [[nodiscard]] static Concurrency::task<void> doneTask() {
    const Concurrency::task_completion_event<void> done;
    static_cast<void>(done.set());
    return Concurrency::task<void>(done);
  }

  // A coroutine job whose first segment has returned: from then on its code runs only in the
  // segments that its co_awaits resume, as bodies of the pool, so the worker gives back its
  // running place.
  void markWaiting() noexcept {
    waiting.store(true, std::memory_order_release);
    wake->bump();
  }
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
  void endUnrun(JobEnd unrun) noexcept {
    job = nullptr;
    if (control) control->settleCancelled();
    if (handler) tell(unrun, nullptr);
  }
  // For the worker whose Task could not be built: before release(), takes the job, so that its
  // body, if the task library runs it, finds it taken; after release(), fail() ends it as one
  // that threw `error`.
  void abandon() noexcept { state.store(kTaken, std::memory_order_relaxed); }
  void fail(const std::exception_ptr& error) noexcept {
    job = nullptr;
    if (control) control->settle(error);
    if (handler) tell(JobEnd::Threw, error);
  }

  void tell(JobEnd end, std::exception_ptr error) const noexcept {
    tellHandler(*handler, JobOutcome{id, type, end, std::move(error)});
  }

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

std::int32_t ThreadManager::runningLimit(std::uint32_t threads) noexcept {
  if (threads == 0) return 2;
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(threads, std::numeric_limits<std::int32_t>::max()));
}

ThreadManager::ThreadManager(bool manual, int timeoutSeconds)
    : ThreadManager(manual, std::chrono::milliseconds(timeoutInMs(timeoutSeconds))) {}

ThreadManager::ThreadManager(const Settings& settings)
    : ThreadManager(settings.manualStart, settings.timeout) {
  if (settings.maxRunningTasks) maxRunningTasks = checkedLimit(*settings.maxRunningTasks);
  maxCoroutineJobs = checkedLimit(settings.maxCoroutineJobs);
  busyPolling = settings.busyPolling;
  priority = settings.priority;
  runningBodies->importantFirst = priority == Priority::Precedence;
}

ThreadManager::ThreadManager(bool manual, std::chrono::milliseconds timeout)
    : hardwareThreads(Concurrency::usable_processors()),
      maxRunningTasks(runningLimit(hardwareThreads)),
      timeoutMs(timeoutInMs(timeout)),
      manualStart(manual),
      runningBodies(std::make_shared<BodyCounter>()),
      wakeSignal(std::make_shared<WakeSignal>()),
      bodyGroup(runningBodies->group),
      launchWorker([this](TaskType type) {
        std::thread([this, type]() mutable { doTasksAsync(type); }).detach();
      }),
      forkGeneration(Concurrency::fork_generation()) {}

ThreadManager::~ThreadManager() {
  if (forkGeneration != Concurrency::fork_generation()) {
    abandonInForkedChild();
    return;
  }
  if (const char* activity = activityOf(this)) {
    std::fprintf(stderr,
                 "ThreadManager destroyed from %s, which that manager runs and returns from: it "
                 "cannot wait for itself, and would go on in a destroyed manager (exit() there "
                 "destroys static managers on that thread)\n",
                 activity);
    std::abort();
  }
  stop(scopesOf(runningBodies.get()));
}

void ThreadManager::shutdown() {
  refuseInForkedChild("shutdown");
  refuseFromOwnCode("shutdown");
  stop(0);
}

// The innermost scope of this manager on the calling thread tells what runs: a body or a worker,
// or the handler that one of them (or the thread that shuts down) is telling.
void ThreadManager::refuseFromOwnCode(const char* call) const {
  const CallerScope* own = innermostScope;
  while (own != nullptr && own->owner != this && own->owner != runningBodies.get()) {
    own = own->outer;
  }
  if (own == nullptr) return;
  throw std::logic_error(std::string("ThreadManager::") + call +
                         (own->reporting ? " called from its end-of-job handler"
                                         : " called from one of its own jobs") +
                         ", which it would wait for");
}

void ThreadManager::refuseInForkedChild(const char* call) const {
  if (forkGeneration == Concurrency::fork_generation()) return;
  throw std::logic_error(std::string("ThreadManager::") + call +
                         " in a forked child of the process that made the manager, which only "
                         "the parent can run: make a manager in the child");
}

// Nothing here waits: the workers and bodies it would wait for run in the parent only. The
// lock may have been held at the fork by one of the parent's threads, in the middle of changing
// what it guards; a lock that the child can take says that no thread held it, and that all it
// guards is whole, to be destroyed as usual once this returns. Otherwise the lock and all it
// guards start anew, the old contents dropped unreleased. The condition variable always starts
// anew: it may count waiters of the parent's, whom destroying it would wait for.
void ThreadManager::abandonInForkedChild() noexcept {
  if (tableMutex.try_lock()) {
    tableMutex.unlock();
  } else {
    std::construct_at(&tableMutex);
    std::construct_at(&importantTasks);
    std::construct_at(&normalTasks);
    std::construct_at(&importantRun);
    std::construct_at(&normalRun);
    std::construct_at(&endHandler);
  }
  std::construct_at(&workerProgress);
}

// Pending jobs are taken out under the lock and destroyed after it, since destroying a job
// destroys its bound arguments, which is user code; they are reported after that, so that a
// handler that frees what the arguments refer to may do so. The body counter closes first, so a
// Task that a worker is still building never runs its job; a worker that finds its table empty
// cancels the Tasks it holds and destroys the copies of the jobs whose bodies have not begun, so
// once both have ended, every running body has been asked to stop, and only then is waiting for
// the bodies sure to end. A second caller waits for the first one's end, so that every copy is
// gone when it returns too; a body that destroys the manager waits only for the others. A
// dropped job's destructor that calls shutdown() again returns at once: the call it is inside
// finishes the work.
void ThreadManager::stop(std::uint32_t ownBodies) {
  if (scopesOf(&stopFinished) != 0) return;
  TaskTable droppedImportant;
  TaskTable droppedNormal;
  SharedHandler handler;
  bool first = false;
  {
    const Base::MutexLock lock(tableMutex);
    first = !stopped;
    stopped = true;
    droppedImportant.swap(importantTasks);
    droppedNormal.swap(normalTasks);
    importantRun.placesTaken = 0;  // the started jobs went with the tables
    normalRun.placesTaken = 0;
    handler = endHandler;
  }
  runningBodies->close();
  wakeSignal->bump();  // a sleeping worker wakes to its empty table and ends
  if (!first && ownBodies == 0) {
    Base::MutexLock lock(tableMutex);
    while (!stopFinished) workerProgress.wait(lock.native());
    return;
  }
  {
    const ScopeEntry stopping(&stopFinished, "the destruction of a job that shutdown dropped");
    for (TaskTable* dropped : {&droppedImportant, &droppedNormal}) {
      for (auto& entry : *dropped) {
        entry.second.job.reset();
        if (entry.second.control && !entry.second.started) entry.second.control->settleCancelled();
      }
    }
  }
  if (handler) {
    reportDropped(*handler, droppedImportant, TaskType::Important);
    reportDropped(*handler, droppedNormal, TaskType::Normal);
  }
  {
    Base::MutexLock lock(tableMutex);
    while (importantWorkerRunning || normalWorkerRunning) workerProgress.wait(lock.native());
  }
  runningBodies->waitUntilAtMost(ownBodies);
  {
    const Base::MutexLock lock(tableMutex);
    stopFinished = true;
  }
  workerProgress.notify_all();
}

// The jobs that a worker had started are reported by it or by their bodies. On the thread that
// shuts down, as on a worker, so that a handler that would wait for this manager is refused.
void ThreadManager::reportDropped(const JobEndHandler& handler, const TaskTable& dropped,
                                  TaskType jobClass) const {
  const ScopeEntry scope(this, kReportingDropped);
  for (const auto& [id, entry] : dropped) {
    if (!entry.started) tellHandler(handler, {id, jobClass, JobEnd::DroppedByShutdown, {}});
  }
}

void ThreadManager::waitUntilIdle() { static_cast<void>(waitForIdle(nullptr)); }

bool ThreadManager::waitUntilIdle(std::chrono::milliseconds limit) { return waitForIdle(&limit); }

// Idle before shutdown is both tables empty and both workers ended: a job stays in its table
// until its body, its report and every copy of it but the table's are done, and a worker
// destroys the table's copies of the jobs it reaped before it ends. Once shutdown has emptied
// the tables, only its end says that the bodies have ended. A limit too long for the clock
// waits as long as it takes. With automatic start, a table that holds jobs while its worker is
// not running (the system refused the worker's thread) has its worker started here, at the call
// and whenever a refused start wakes the wait, so that no wait waits for a worker that nobody
// starts; a refusal here reaches the caller.
bool ThreadManager::waitForIdle(const std::chrono::milliseconds* limit) {
  refuseInForkedChild("waitUntilIdle");
  refuseFromOwnCode("waitUntilIdle");
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (limit != nullptr && *limit > std::chrono::milliseconds::zero()) {
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (*limit < room) deadline = now + *limit;
  }
  const bool once = limit != nullptr && *limit <= std::chrono::milliseconds::zero();
  Base::MutexLock lock(tableMutex);
  for (bool atTheCall = true;; atTheCall = false) {
    const bool unserved = !stopped && ((!importantTasks.empty() && !importantWorkerRunning) ||
                                       (!normalTasks.empty() && !normalWorkerRunning));
    if (unserved && isManualStart()) {
      if (limit == nullptr && atTheCall) {
        throw std::logic_error(
            "ThreadManager::waitUntilIdle: manual start, and jobs that no worker runs; start the "
            "workers first, or wait with a limit");
      }
    } else if (unserved) {
      lock.unlock();
      startRefusedWorkers("waitUntilIdle");
      lock.lock();
      continue;
    }
    if (isIdle()) return true;
    if (once) return false;
    if (deadline) {
      if (workerProgress.wait_until(lock.native(), *deadline) == std::cv_status::timeout) {
        return isIdle();
      }
    } else {
      workerProgress.wait(lock.native());
    }
  }
}

// Starts the worker of each table that holds jobs while its worker is not running. A thread
// that the system refuses throws std::system_error, naming `call`, with the jobs still entered.
void ThreadManager::startRefusedWorkers(const char* call) {
  for (const TaskType type : {TaskType::Important, TaskType::Normal}) {
    bool unserved = false;
    {
      const Base::MutexLock lock(tableMutex);
      unserved = !(isImportant(type) ? importantTasks : normalTasks).empty() &&
                 !(isImportant(type) ? importantWorkerRunning : normalWorkerRunning);
    }
    if (unserved) startWorkerFor(type, call);
  }
}

// startWorker, for a call that started it on its own: a refused thread is reported as that
// call's, saying what became of the jobs.
void ThreadManager::startWorkerFor(TaskType type, const char* call) {
  try {
    startWorker(type);
  } catch (const std::system_error& refused) {
    throw std::system_error(
        refused.code(),
        std::string("ThreadManager::") + call +
            ": the system refused a thread for the worker of the " +
            (isImportant(type) ? "Important" : "Normal") +
            " jobs; they stay entered, and the next addTask, startWorker or waitUntilIdle of the "
            "manager starts their worker (" +
            refused.what() + ")");
  }
}

bool ThreadManager::isIdle() const {
  return stopped ? stopFinished
                 : importantTasks.empty() && normalTasks.empty() && !importantWorkerRunning &&
                       !normalWorkerRunning;
}

void ThreadManager::setJobEndHandler(JobEndHandler handler) {
  refuseInForkedChild("setJobEndHandler");
  SharedHandler replacement;
  if (handler) replacement = std::make_shared<const JobEndHandler>(std::move(handler));
  {
    const Base::MutexLock lock(tableMutex);
    endHandler.swap(replacement);
  }
  // The former handler goes here, after the lock: destroying it runs the user's code.
}

void ThreadManager::startWorker(TaskType type) {
  refuseInForkedChild("startWorker");
  {
    const Base::MutexLock lock(tableMutex);
    bool& running = isImportant(type) ? importantWorkerRunning : normalWorkerRunning;
    if (running || stopped) return;
    running = true;
  }
  try {
    launchWorker(type);
  } catch (...) {
    const Base::MutexLock lock(tableMutex);
    (isImportant(type) ? importantWorkerRunning : normalWorkerRunning) = false;
    workerProgress.notify_all();
    throw;
  }
}

void ThreadManager::startWorkers() {
  startWorker(TaskType::Important);
  startWorker(TaskType::Normal);
}

void ThreadManager::setTimeout(int seconds) {
  timeoutMs.store(timeoutInMs(seconds), std::memory_order_relaxed);
}

int ThreadManager::getTimeout() const noexcept {
  return timeoutMs.load(std::memory_order_relaxed) / 1000;
}

void ThreadManager::setTimeout(std::chrono::milliseconds timeout) {
  timeoutMs.store(timeoutInMs(timeout), std::memory_order_relaxed);
}

std::chrono::milliseconds ThreadManager::getTimeoutDuration() const noexcept {
  return std::chrono::milliseconds(timeoutMs.load(std::memory_order_relaxed));
}

void ThreadManager::setMaxRunningTasks(std::int32_t limit) {
  maxRunningTasks.store(checkedLimit(limit), std::memory_order_relaxed);
}

std::int32_t ThreadManager::getMaxRunningTasks() const noexcept {
  return maxRunningTasks.load(std::memory_order_relaxed);
}

void ThreadManager::setManualStart(bool manual) noexcept {
  manualStart.store(manual, std::memory_order_relaxed);
}

bool ThreadManager::isManualStart() const noexcept {
  return manualStart.load(std::memory_order_relaxed);
}

int ThreadManager::getRunningTaskCount() const noexcept {
  return runningTaskCount.load(std::memory_order_relaxed);
}

void ThreadManager::setBusyPolling(bool busy) noexcept {
  busyPolling.store(busy, std::memory_order_relaxed);
  wakeSignal->bump();  // a sleeping worker turns to polling at once
}

bool ThreadManager::isBusyPolling() const noexcept {
  return busyPolling.load(std::memory_order_relaxed);
}

std::uint32_t ThreadManager::sleepingWorkers() const noexcept {
  return wakeSignal->sleepers.load(std::memory_order_relaxed);
}

std::int32_t ThreadManager::nextTaskId() {
  const auto held = [](const TaskTable& table, std::int32_t id) {
    // Ids grow, so only after a wrap can one be held; the last key rules that out cheaply.
    return !table.empty() && id <= table.rbegin()->first && table.contains(id);
  };
  do {
    if (lastTaskId > kLastIdBeforeWrap) lastTaskId = 0;
    ++lastTaskId;
  } while (held(importantTasks, lastTaskId) || held(normalTasks, lastTaskId));
  return lastTaskId;
}

void ThreadManager::checkOptions(const JobOptions& options) {
  if (options.timeout && options.deadline) {
    throw std::invalid_argument("submit: a job has a timeout or a deadline, not both");
  }
  if (options.deadline && *options.deadline > std::chrono::steady_clock::now() &&
      *options.deadline - std::chrono::steady_clock::now() >
          std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max())) {
    throw std::out_of_range("submit: a deadline must be at most " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()) + " ms away");
  }
}

std::int32_t ThreadManager::enterJob(
    TaskType type, Job job, std::shared_ptr<internal::JobControl> control,
    std::optional<std::chrono::milliseconds> timeout,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  refuseInForkedChild("addTask");
  if (timeout) static_cast<void>(timeoutInMs(*timeout));
  if (control) control->setWake([signal = wakeSignal] { signal->bump(); });
  // Made before the lock, and released after it when it is not entered: moving or destroying
  // the job may run the callable's own code.
  SharedJob shared = std::make_shared<const Job>(std::move(job));
  std::int32_t id = 0;
  {
    const SpinningLock lock(tableMutex);
    if (stopped) throw std::logic_error("addTask: the ThreadManager has been shut down");
    TaskTable& table = isImportant(type) ? importantTasks : normalTasks;
    id = nextTaskId();
    table.emplace_hint(table.end(), id,
                       TableEntry{std::move(shared), false, std::move(control), timeout, deadline});
  }
  wakeSignal->bump();
  if (!isManualStart()) startWorkerFor(type, "addTask");
  return id;
}

Job ThreadManager::trackedBody(std::shared_ptr<StartedJob> started) {
  if (started->job.target<CoroutineJob>() != nullptr) {
    return CoroutineJob{
        [started = std::move(started)] { return StartedJob::runCoroutine(started); }};
  }
  return [started = std::move(started)] { started->run(); };
}

// How a job reaches a thread. A job is entered into its table by its submitter; it becomes a
// running Task when a thread that holds the lock picks it (marks it started and takes a place,
// lowest id first, under the class's quota and the gate) and then, outside the lock, makes its
// copy and its Task. Two kinds of thread pick: the class's worker, in its turns, and the thread
// that has just run a job's body, which reaps that job at once (erases it from the table and
// frees its place, before the body returns) and picks the next job of the class for the place.
// The Task that such a thread makes has its body queued on that same thread of the pool, so a
// stream of quick jobs runs one after the other on the threads that run them, with no other
// thread to wait for, while the worker polls for what the bodies do not end: jobs whose Task
// ends without their body returning (a timeout, a cancel, a throw), the gate opening, new
// submissions, shutdown.
//
// What lives where. The table entries, their started marks, and the class's ClassRun (the
// places taken, the Tasks that body threads started and not yet adopted by the worker, the
// threads in hand) are under tableMutex. The Tasks held are the worker's own list, outside the
// lock; a body thread's new Task goes through `adopted`, which the worker splices into its list
// at the start of each turn. Each StartedJob says who reaps it (takeReaping): its body's thread,
// or the worker, whichever takes it first; the worker drops the Tasks whose jobs their bodies
// reaped.
//
// Invariants: placesTaken counts the class's started jobs still in its table, and never exceeds
// the limit; a job is reaped once; a job leaves its table only after its copy has gone and its
// end has been reported; the worker ends only when its table is empty, it holds nothing, and no
// thread is in hand with the class's jobs (inHand), so that a waiter who sees it ended sees every
// copy gone.
struct ThreadManager::ToStart {
  std::int32_t id;
  SharedJob job;
  std::shared_ptr<internal::JobControl> control;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ThreadManager::Held {
  Task task;
  std::shared_ptr<StartedJob> started;
  bool noticed = false;     // whether its end bumps the wake signal
  bool coroutine = false;   // a coroutine job, counted against the worker's bound until reaped
  bool placeFreed = false;  // a coroutine job that waits: it holds no running place
};

struct ThreadManager::JobPath {
  [[nodiscard]] static bool important(TaskType type) noexcept { return isImportant(type); }

  [[nodiscard]] static TaskTable& tableOf(ThreadManager& m, TaskType type)
      TM_REQUIRES(m.tableMutex) {
    return important(type) ? m.importantTasks : m.normalTasks;
  }
  [[nodiscard]] static ClassRun& runOf(ThreadManager& m, TaskType type) TM_REQUIRES(m.tableMutex) {
    return important(type) ? m.importantRun : m.normalRun;
  }

  // How many jobs of the class may start now: the free places below the limit, no more than the
  // jobs not yet started, and, under Priority::Gate, none of the Normal class while the
  // Important table holds any job.
  [[nodiscard]] static std::size_t quota(ThreadManager& m, TaskType type)
      TM_REQUIRES(m.tableMutex) {
    const bool gateOpen =
        important(type) || m.priority == Priority::Precedence || m.importantTasks.empty();
    if (!gateOpen) return 0;
    const ClassRun& run = runOf(m, type);
    const std::size_t places = std::min(tableOf(m, type).size(), run.limit);
    return places > run.placesTaken ? places - run.placesTaken : 0;
  }

  // Marks started up to `count` of the oldest jobs of the class not yet started, each taking a
  // place, and hands each to `take`, which says whether it takes a coroutine job (false: the
  // walk stops there, and the jobs after it wait, in order). Those with ids above the last one
  // given were entered before the counter wrapped, so the walk starts after that id and goes
  // round.
  template <class Take>
  static void pickOldest(ThreadManager& m, TaskType type, std::size_t count, Take&& take)
      TM_REQUIRES(m.tableMutex) {
    TaskTable& table = tableOf(m, type);
    ClassRun& run = runOf(m, type);
    std::size_t taken = 0;
    bool stopped = false;
    const auto walk = [&](TaskTable::iterator from, TaskTable::iterator to) {
      for (auto entry = from; entry != to && taken < count && !stopped; ++entry) {
        if (entry->second.started) continue;
        if (!take(ToStart{entry->first, entry->second.job, entry->second.control,
                          entry->second.timeout, entry->second.deadline},
                  entry->second.job->target<CoroutineJob>() != nullptr)) {
          stopped = true;
          break;
        }
        entry->second.started = true;
        ++run.placesTaken;
        ++taken;
      }
    };
    const auto oldest = table.upper_bound(m.lastTaskId);
    walk(oldest, table.end());
    walk(table.begin(), oldest);
  }

  // Takes a reaped job out of its table (its node, to be destroyed after the lock), and frees its
  // place; an empty node once shutdown has emptied the table.
  [[nodiscard]] static TaskTable::node_type erase(ThreadManager& m, TaskType type, std::int32_t id)
      TM_REQUIRES(m.tableMutex) {
    TaskTable::node_type node = tableOf(m, type).extract(id);
    if (node) giveBack(m, type, 1);
    return node;
  }
  // Frees `places` of the class; none is left to free once shutdown has emptied the table.
  static void giveBack(ThreadManager& m, TaskType type, std::size_t places)
      TM_REQUIRES(m.tableMutex) {
    std::size_t& taken = runOf(m, type).placesTaken;
    taken -= std::min(taken, places);
  }

  // The one place where a job becomes a running Task: its copy, its StartedJob and its Task,
  // into `into`, outside the lock, in the manager's group. A job whose copy or Task cannot be
  // made (its bound arguments' copy throws, or memory runs out) ends as a job that threw, false
  // then, and the caller reaps it unrun. Letting the exception leave would end the whole process
  // over one job. The Task's body begins only once the caller has released it (StartedJob::
  // release), after it has put the Task where it is held.
  [[nodiscard]] static bool launch(ThreadManager& m, TaskType type, ToStart& job,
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
      into.push_back(Held{
          Task(id, trackedBody(started),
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

  // A Task held at shutdown: its job is asked to cancel, and ended as never run unless its body
  // has begun; false for one whose body's thread has reaped it.
  static bool releaseAtShutdown(ThreadManager& m, const Held& held) noexcept {
    if (!held.started->takeReaping()) return false;
    held.task.cancel();
    held.started->takeUnrun(held.task.isDone() ? JobEnd::TimedOutBeforeStart
                                               : JobEnd::DroppedByShutdown);
    if (held.started->control) held.started->control->detach();
    m.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // On the thread of a body that ran its job, once the copy has gone and the end is reported:
  // reaps the job and starts the next one of its class in its place. Nothing is done once
  // shutdown has begun (the counter is closed, and the manager may be going: a body that
  // destroys its own manager comes here after), or when the worker has reaped the job first.
  static void reapInBody(StartedJob& job) noexcept {
    if (job.bodies->closed()) return;
    ThreadManager& m = job.manager;
    try {
      reapAndStart(m, job);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the worker goes on
    }
  }

  static void reapAndStart(ThreadManager& m, StartedJob& job) {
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
};

void ThreadManager::StartedJob::reapHere() noexcept { JobPath::reapInBody(*this); }

// The worker loop of one class, on the worker's thread. Each turn takes the lock once:
//   under it: adopt (the Tasks that body threads started), reap (erase the jobs found done in
//   the previous turn, free their places), the end test, and pick (the quota, the gate, and a
//   reference to each job to start);
//   outside it: the table's copies of the reaped jobs are destroyed; then either release at
//   shutdown, or start (each picked job's copy and its Task), poll (the held Tasks, for the next
//   turn's reap) and wait (pause, or sleep) when the turn did nothing.
// Copying jobs, building and dropping Tasks, destroying copies and telling the handler all run
// user code (the callable's and its bound arguments' copy constructors and destructors, the
// handler), so they stay outside the lock: such code may call back into the manager, and a
// submitter waits behind no more than one turn's table accesses, whatever the jobs hold. Nothing
// under the lock allocates: the room for a turn's bookkeeping is reserved once, before the first
// turn, and the held Tasks are a list that takes in the adopted ones by splicing. A worker ends
// only once it has destroyed every copy it had in hand, and no body thread has one of its
// class's in hand, so that a waiter who sees it ended sees them gone; nothing of the manager is
// touched after the end.
// Each Task started in a turn shares a StartedJob with its body, made with the handler read in
// pick: the body reports a job that it ran, and the worker, outside the lock, one that never ran
// (a done Task whose body never began, in poll; a Task held at shutdown).
class ThreadManager::Worker {
 public:
  Worker(ThreadManager& owner, TaskType type)
      : manager(owner),
        important(isImportant(type)),
        jobClass(important ? TaskType::Important : TaskType::Normal),
        limit(static_cast<std::size_t>(owner.getMaxRunningTasks())),
        coroutineLimit(static_cast<std::size_t>(owner.maxCoroutineJobs)),
        scope(&owner, kReleasingJob) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() = default;

  // The loop; returns once the worker has ended.
  void run();

 private:
  [[nodiscard]] TaskTable& table() TM_REQUIRES(manager.tableMutex) {
    return JobPath::tableOf(manager, jobClass);
  }
  [[nodiscard]] ClassRun& classRun() TM_REQUIRES(manager.tableMutex) {
    return JobPath::runOf(manager, jobClass);
  }

  // Before the first turn: reserves the room for a turn's bookkeeping; false once the worker
  // has ended without it.
  [[nodiscard]] bool reserveRoom();
  // After each turn, outside the lock: doubles the room, up to the limit, when the turn's pick
  // was held back by it, and makes sure of it in every vector, if memory allows; pick takes no
  // more than fits otherwise.
  void growRoom();
  // Without that room: ends the oldest job waiting as one that threw `error`; false, with the
  // worker ended, when the table is empty.
  [[nodiscard]] bool failOldest(const std::exception_ptr& error);
  // The steps of a turn, in this order; the first two under the lock, the others after it.
  void reap() TM_REQUIRES(manager.tableMutex);
  void pick() TM_REQUIRES(manager.tableMutex);
  // Starts what pick took (JobPath::launch, one job); returns whether pick took anything.
  bool start();
  // Returns whether it gave back a waiting coroutine job's place, which the next turn can fill.
  bool poll();
  void wait(std::uint32_t seen);
  // In place of start, poll and wait in a turn that found the manager shut down.
  void releaseAtShutdown();
  // Clears the running flag, in the same hold of the lock as the test that found nothing left.
  void end() TM_REQUIRES(manager.tableMutex);

  ThreadManager& manager;
  const bool important;
  const TaskType jobClass;
  const std::size_t limit;
  const std::size_t coroutineLimit;
  std::size_t coroutines = 0;  // held Tasks of coroutine jobs
  std::size_t placesBack = 0;  // places that poll and start freed, for the next reap
  // What each of the vectors below has reserved, at most `limit`; pick takes no more than fits.
  std::size_t room = 0;
  bool roomShort = false;  // whether the last pick could have taken more than the room left
  // Made first and destroyed last, so that the user code which the members after it run (a job's
  // copy and destruction, the handler) runs inside the worker's scope.
  ScopeEntry scope;
  std::list<Held> tasks;                     // held: started here, or adopted
  std::vector<std::int32_t> reaped;          // found done by poll, erased by the next reap
  std::vector<TaskTable::node_type> erased;  // taken out by reap, destroyed after the lock
  std::vector<ToStart> toStart;              // taken by pick, started by start
  std::list<Held> dropped;                   // Tasks that need no more: destroyed outside the lock
  SharedHandler handler;  // emptied outside the lock: it may hold the handler's last reference
};

void ThreadManager::doTasksAsync(TaskType& type) { Worker(*this, type).run(); }

// The emptiness test and the clearing of the flag share one hold of the lock, and startWorker
// tests the flag under it after addTask has entered its job: a job entered while the worker ends
// is either seen by it or finds the flag clear and gets a new worker.
void ThreadManager::Worker::run() {
  if (!reserveRoom()) return;
  // For the Tasks' bodies.
  const Concurrency::scheduling_group::scope inGroup(manager.runningBodies->groupFor(jobClass));
  // Read before each turn's look at the tables and the Tasks (see WakeSignal).
  std::uint32_t seen = manager.wakeSignal->read();
  Base::MutexLock lock(manager.tableMutex);
  classRun().limit = limit;
  for (;;) {
    tasks.splice(tasks.end(), classRun().adopted);
    reap();
    const std::size_t remaining = table().size();
    if (remaining == 0 && tasks.empty() && erased.empty() && classRun().inHand == 0) break;
    const bool shuttingDown = manager.stopped;
    // Only a body thread with a job of the class in hand keeps a worker with nothing else going.
    const bool onlyInHand = tasks.empty() && erased.empty() && remaining == 0;
    if (!shuttingDown) pick();
    lock.unlock();

    erased.clear();  // the table's copies of the reaped jobs: user code, so after the lock
    if (shuttingDown) {
      releaseAtShutdown();
      if (onlyInHand) wait(seen);
    } else {
      const bool picked = start();
      const bool found = poll();
      if (!picked && !found) wait(seen);
      growRoom();
    }
    seen = manager.wakeSignal->read();
    lock.lock();
  }
  end();
  lock.unlock();
}

// Room for a turn's bookkeeping, reserved before the turns so that no turn allocates under the
// lock: for a few Tasks, and more as more run (growRoom), never for the whole limit at once, which
// may be far more than memory holds. When memory runs out for the first room, the oldest job
// waiting fails, as one whose Task cannot be built does, and the worker tries again, until it has
// the room or its table is empty.
bool ThreadManager::Worker::reserveRoom() {
  for (;;) {
    try {
      const std::size_t first = std::min(limit, kFirstRoom);
      reaped.reserve(first);
      erased.reserve(first);
      toStart.reserve(first);
      room = first;
      return true;
    } catch (const std::bad_alloc&) {
      if (!failOldest(std::current_exception())) return false;
    }
  }
}

void ThreadManager::Worker::growRoom() {
  if (roomShort) {
    roomShort = false;
    room = room > limit / 2 ? limit : 2 * room;
  }
  // Doubling, so that a count that creeps up does not reallocate every turn.
  const auto atLeast = [](auto& vector, std::size_t need) {
    if (vector.capacity() < need) vector.reserve(std::max(need, 2 * vector.capacity()));
  };
  try {
    atLeast(toStart, room);
    atLeast(reaped, reaped.size() + tasks.size() + room);
    atLeast(erased, reaped.capacity());
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): pick takes what fits
  }
}

bool ThreadManager::Worker::failOldest(const std::exception_ptr& error) {
  TaskTable::node_type failed;
  SharedHandler reportTo;
  {
    const Base::MutexLock lock(manager.tableMutex);
    if (table().empty()) {
      end();
      return false;
    }
    const auto oldest = table().upper_bound(manager.lastTaskId);
    failed = table().extract(oldest != table().end() ? oldest : table().begin());
    reportTo = manager.endHandler;
  }
  manager.wakeSignal->bump();  // the Important table may have emptied, which opens the gate
  const std::int32_t id = failed.key();
  if (failed.mapped().control) failed.mapped().control->settle(error);
  failed = {};
  if (reportTo) tellHandler(*reportTo, {id, jobClass, JobEnd::Threw, error});
  return true;
}

// Erases the jobs that the previous turn's poll found done; their nodes go to `erased`, whose
// room is reserved, to be destroyed after the lock.
void ThreadManager::Worker::reap() {
  JobPath::giveBack(manager, jobClass, placesBack);
  placesBack = 0;
  if (reaped.empty()) return;
  // No more than the room holds (poll grows it): the rest wait for the next turn.
  std::size_t taken = 0;
  for (; taken < reaped.size() && erased.size() < erased.capacity(); ++taken) {
    // Missing once shutdown has emptied the table: then nothing is left to erase.
    if (TaskTable::node_type node = table().extract(reaped[taken])) {
      erased.push_back(std::move(node));
    }
  }
  reaped.erase(reaped.begin(), reaped.begin() + static_cast<std::ptrdiff_t>(taken));
  manager.workerProgress.notify_all();
  manager.wakeSignal->bump();  // the Important table may have emptied, which opens the gate
}

// The quota is the free places below the limit, and no more than the jobs not yet started; under
// Priority::Gate the gate holds the Normal worker's starts while importantTasks holds any job. Each
// of the oldest jobs not yet started, up to the quota, is marked started and a reference to it
// taken. The oldest jobs come first: those with ids above the last one given were entered before
// the counter wrapped, so the walk starts after that id and goes round.
void ThreadManager::Worker::pick() {
  const std::size_t wanted = JobPath::quota(manager, jobClass);
  if (wanted == 0) return;
  const std::size_t quota = std::min(wanted, toStart.capacity());
  roomShort = roomShort || quota < wanted;
  handler = manager.endHandler;
  std::size_t coroutinesTaken = coroutines;
  // At the coroutine bound, the walk stops: the jobs after it wait, in order.
  JobPath::pickOldest(manager, jobClass, quota, [&](ToStart&& job, bool coroutine) {
    if (coroutine) {
      if (coroutinesTaken == coroutineLimit) return false;
      ++coroutinesTaken;
    }
    toStart.push_back(std::move(job));  // reserved: no allocation
    return true;
  });
  roomShort = roomShort && toStart.size() == quota;
}

// A submitted job cancelled by its handle before this is reaped without a Task, unrun; so is a
// job whose copy or Task cannot be made (JobPath::launch), which ends as one that threw.
bool ThreadManager::Worker::start() {
  for (ToStart& job : toStart) {
    if (job.control && job.control->cancelRequested()) {
      reaped.push_back(job.id);  // reserved: no allocation
      ++placesBack;
      job.job.reset();
      job.control->settleCancelled();
      if (handler) tellHandler(*handler, {job.id, jobClass, JobEnd::CancelledBeforeStart, {}});
      job.control.reset();
      continue;
    }
    if (JobPath::launch(manager, jobClass, job, handler, tasks, scope)) {
      if (tasks.back().coroutine) ++coroutines;
      tasks.back().started->release();
    } else {
      reaped.push_back(job.id);  // reserved: no allocation
      ++placesBack;
    }
  }
  handler.reset();
  const bool picked = !toStart.empty();
  toStart.clear();
  return picked;
}

// A submitted job frees its place once its body has ended, or once its handle's cancel has kept
// its body from beginning; any other job once its Task is done. The jobs found go to `reaped`,
// for the next turn's reap, and off the count, unless their bodies' threads have reaped them,
// whose Tasks are dropped. A coroutine job whose first segment has returned gives back its
// place at once, and stays held until it is reaped. The rooms that reap fills under the lock
// grow here, outside it. Returns whether it let go of a Task or a place, which the next turn's
// end test or pick may be waiting for.
bool ThreadManager::Worker::poll() {
  bool freed = false;
  for (auto held = tasks.begin(); held != tasks.end();) {
    const auto next = std::next(held);
    if (held->started->reapingTaken()) {
      dropped.splice(dropped.end(), tasks, held);
      held = next;
      continue;
    }
    // Done is read first: a body that saw its cancellation has returned by then, and the
    // request is seen, so that the job is reported cancelled rather than timed out.
    const bool done = held->task.isDone();
    const bool cancelled = held->started->takeCancelled();
    if (!done && !cancelled && !held->started->endedEarly()) {
      if (held->coroutine && !held->placeFreed && held->started->isWaiting()) {
        held->placeFreed = true;
        ++placesBack;
        freed = true;
      }
      held = next;
      continue;
    }
    if (held->started->takeReaping()) {
      held->started->takeUnrun(JobEnd::TimedOutBeforeStart);
      if (held->started->control) held->started->control->detach();
      reaped.push_back(held->task.getId());
      manager.runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
      if (!held->placeFreed) ++placesBack;
    }
    if (held->coroutine) --coroutines;
    dropped.splice(dropped.end(), tasks, held);
    held = next;
  }
  if (!dropped.empty()) freed = true;
  dropped.clear();
  if (erased.capacity() < reaped.size()) {
    try {
      erased.reserve(reaped.size());
    } catch (...) {  // NOLINT(bugprone-empty-catch): reap then erases what the room holds
    }
  }
  return freed || !reaped.empty();
}

// For a turn that neither started nor reaped anything. A busy-polling worker pauses on the
// processor before it takes the lock again, so that a worker held by the gate leaves the lock
// free for the worker that has jobs to start and for the submitters; it does not yield, which
// on a machine whose processors are all taken hands its time slice to another program while it
// still holds Tasks to poll. Without busy polling it sleeps instead, once each held Task's end
// is set to wake it, and only while the wake signal still holds `seen`, read before the turn's
// look at the tables: an event since then, a Task that has ended meanwhile included, wakes it
// at once.
void ThreadManager::Worker::wait(std::uint32_t seen) {
  if (manager.isBusyPolling()) {
    Concurrency::spin_for(kPollPause);
    return;
  }
  try {
    for (Held& held : tasks) {
      if (held.noticed) continue;
      held.task.whenDone([signal = manager.wakeSignal] { signal->bump(); });
      held.noticed = true;
    }
    manager.wakeSignal->waitPast(seen);
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory for a notice; poll
  }
}

// Only shutdown empties a table whose jobs this worker holds: their jobs are asked to cancel, the
// copies whose bodies have not begun go now, and the count loses only what this worker held,
// since the other worker's Tasks are still counted. Then the next turn ends the worker, once no
// body thread has a job of the class in hand.
void ThreadManager::Worker::releaseAtShutdown() {
  for (const Held& held : tasks) {
    if (!held.started->reapingTaken()) held.task.cancel();
  }
  for (const Held& held : tasks) static_cast<void>(JobPath::releaseAtShutdown(manager, held));
  tasks.clear();
  coroutines = 0;
  placesBack = 0;
}

// The table is empty and nothing of its jobs is in hand. Nothing of the manager is touched once
// the lock is released.
void ThreadManager::Worker::end() {
  (important ? manager.importantWorkerRunning : manager.normalWorkerRunning) = false;
  manager.workerProgress.notify_all();
}

}  // namespace Utils
