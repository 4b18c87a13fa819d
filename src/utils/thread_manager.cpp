#include "utils/thread_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/exceptions.h"

namespace Utils {

namespace {

constexpr std::int32_t kLastIdBeforeWrap = 2'000'000'000;

bool isImportant(TaskType type) noexcept { return type == TaskType::Important; }

std::int32_t timeoutInMs(int seconds) {
  if (seconds < 0 || seconds > Task::kMaxTimeoutSeconds) {
    throw std::out_of_range("ThreadManager timeout must be 0 to " +
                            std::to_string(Task::kMaxTimeoutSeconds) + " seconds, not " +
                            std::to_string(seconds));
  }
  return seconds * 1000;
}

// The manager job bodies and workers that the calling thread is inside, innermost first. A body
// and a worker loop each push an entry on their way in and pop it on their way out, so that a
// call back into the manager from job code can tell that it would wait for itself. `owner` is
// the body counter of a body's manager (which the body keeps alive, so the address is never
// reused while the entry exists) or the manager of a worker.
struct CallerScope {
  const void* owner;
  const CallerScope* outer;
};
constinit thread_local const CallerScope* innermostScope = nullptr;

class ScopeEntry {
 public:
  explicit ScopeEntry(const void* owner) noexcept : entry_{owner, innermostScope} {
    innermostScope = &entry_;
  }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;
  ~ScopeEntry() { innermostScope = entry_.outer; }

 private:
  CallerScope entry_;
};

std::uint32_t scopesOf(const void* owner) noexcept {
  std::uint32_t count = 0;
  for (const CallerScope* scope = innermostScope; scope != nullptr; scope = scope->outer) {
    if (scope->owner == owner) ++count;
  }
  return count;
}

// Tells the end-of-job handler. What it throws has nobody to go to: a pool thread or a worker
// must go on, and the job's end is already decided.
void tellHandler(const JobEndHandler& handler, const JobOutcome& outcome) noexcept {
  try {
    handler(outcome);
  } catch (...) {  // NOLINT(bugprone-empty-catch): documented on setJobEndHandler
  }
}

}  // namespace

// One job's report, shared by the worker that holds its Task and the body that runs it, so that
// exactly one of them tells the handler. `state` says who has the job's end: nobody yet (open),
// the body, which has begun and will report how it ends (running), or the worker (taken), which
// found the Task done with the body never begun, or dropped the job at shutdown. A body that the
// closed counter turned away marks the report refused, so that the worker tells a job dropped by
// shutdown from one whose timeout came before it was called.
struct ThreadManager::JobReport {
  enum State : std::uint8_t { kOpen, kRunning, kRefused, kTaken };

  JobReport(SharedHandler h, std::int32_t jobId, TaskType jobType) noexcept
      : handler(std::move(h)), id(jobId), type(jobType) {}

  // For the body: true when it may run and report; false when the worker has reported already.
  [[nodiscard]] bool begin() noexcept {
    std::uint8_t expected = kOpen;
    return state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
  }
  void refuse() noexcept {
    std::uint8_t expected = kOpen;
    state.compare_exchange_strong(expected, kRefused, std::memory_order_acq_rel);
  }
  // For the worker: reports the job as never run (`unrun`, or dropped if its body was turned
  // away), unless the body has begun and reports itself.
  void takeUnrun(JobEnd unrun) noexcept {
    switch (state.exchange(kTaken, std::memory_order_acq_rel)) {
      case kOpen:
        tell(unrun, nullptr);
        break;
      case kRefused:
        tell(JobEnd::DroppedByShutdown, nullptr);
        break;
      default:
        break;
    }
  }
  void tell(JobEnd end, std::exception_ptr error) const noexcept {
    tellHandler(*handler, JobOutcome{id, type, end, std::move(error)});
  }

  const SharedHandler handler;
  const std::int32_t id;
  const TaskType type;
  std::atomic<std::uint8_t> state{kOpen};
};

// Counts the job bodies running, and closes for good at shutdown. `state` is twice the number
// of bodies inside, plus 1 once closed, so that entering and the closed test are one atomic
// step: a body either entered before the close, and is waited for, or sees the close and never
// runs. Every job holds the counter by shared_ptr, so a body that ends after the manager is gone
// still has it.
struct ThreadManager::BodyCounter {
  std::atomic<std::uint32_t> state{0};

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

  void bump() noexcept {
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
  }
  [[nodiscard]] std::uint32_t read() const noexcept {
    return generation.load(std::memory_order_acquire);
  }
  void waitPast(std::uint32_t seen) const noexcept {
    generation.wait(seen, std::memory_order_acquire);
  }
};

std::int32_t ThreadManager::runningLimit(std::uint32_t threads) noexcept {
  if (threads == 0) return 2;
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(threads, std::numeric_limits<std::int32_t>::max()));
}

ThreadManager::ThreadManager(bool manual, int timeoutSeconds)
    : hardwareThreads(std::thread::hardware_concurrency()),
      maxRunningTasks(runningLimit(hardwareThreads)),
      timeoutMs(timeoutInMs(timeoutSeconds)),
      manualStart(manual),
      runningBodies(std::make_shared<BodyCounter>()),
      wakeSignal(std::make_shared<WakeSignal>()),
      launchWorker([this](TaskType type) {
        std::thread([this, type]() mutable { doTasksAsync(type); }).detach();
      }) {}

ThreadManager::~ThreadManager() {
  if (calledFromWorker()) {
    std::fputs(
        "ThreadManager destroyed from a job's copy or destructor that its own worker runs;"
        " the worker would go on in a destroyed manager\n",
        stderr);
    std::abort();
  }
  stop(scopesOf(runningBodies.get()));
}

void ThreadManager::shutdown() {
  if (calledFromJob() || calledFromWorker()) {
    throw std::logic_error(
        "ThreadManager::shutdown called from one of its own jobs, which it would wait for");
  }
  stop(0);
}

bool ThreadManager::calledFromJob() const noexcept { return scopesOf(runningBodies.get()) != 0; }

bool ThreadManager::calledFromWorker() const noexcept { return scopesOf(this) != 0; }

// Pending jobs are taken out under the lock and destroyed after it, since destroying a job
// destroys its bound arguments, which is user code. The body counter closes before the workers
// end, so a Task that a worker is still building never runs its job; a worker that finds its
// table empty cancels the Tasks it holds, so once both have ended, every running body has been
// asked to stop, and only then is waiting for the bodies sure to end.
void ThreadManager::stop(std::uint32_t ownBodies) {
  TaskTable droppedImportant;
  TaskTable droppedNormal;
  SharedHandler handler;
  {
    std::lock_guard lock(tableMutex);
    stopped = true;
    droppedImportant.swap(importantTasks);
    droppedNormal.swap(normalTasks);
    handler = endHandler;
  }
  // With a handler, the ids of the dropped jobs are kept for their reports: the jobs go now.
  std::vector<std::pair<std::int32_t, TaskType>> dropped;
  if (handler) {
    for (const auto& entry : droppedImportant) {
      dropped.emplace_back(entry.first, TaskType::Important);
    }
    for (const auto& entry : droppedNormal) {
      dropped.emplace_back(entry.first, TaskType::Normal);
    }
  }
  droppedImportant.clear();
  droppedNormal.clear();
  runningBodies->close();
  wakeSignal->bump();  // a sleeping worker wakes to its empty table and ends
  std::vector<std::int32_t> reportedByWorkers;
  {
    std::unique_lock lock(tableMutex);
    workerProgress.wait(lock, [this] { return !importantWorkerRunning && !normalWorkerRunning; });
    if (handler) reportedByWorkers = startedAtShutdown;
  }
  if (handler) reportDropped(*handler, dropped, reportedByWorkers);
  runningBodies->waitUntilAtMost(ownBodies);
  {
    std::lock_guard lock(tableMutex);
    stopFinished = true;
  }
  workerProgress.notify_all();
}

// The tables that shutdown empties hold the jobs that the workers had started as well: those
// the workers report (their bodies, or the workers once they have ended), so only the others
// are reported here. On the thread that shuts down, as on a worker, so that a handler that
// would wait for this manager is refused.
void ThreadManager::reportDropped(const JobEndHandler& handler,
                                  const std::vector<std::pair<std::int32_t, TaskType>>& dropped,
                                  std::vector<std::int32_t> reportedByWorkers) const {
  std::sort(reportedByWorkers.begin(), reportedByWorkers.end());
  const ScopeEntry scope(this);
  for (const auto& [id, jobClass] : dropped) {
    if (std::binary_search(reportedByWorkers.begin(), reportedByWorkers.end(), id)) continue;
    tellHandler(handler, {id, jobClass, JobEnd::DroppedByShutdown, {}});
  }
}

void ThreadManager::waitUntilIdle() { static_cast<void>(waitForIdle(nullptr)); }

bool ThreadManager::waitUntilIdle(std::chrono::milliseconds limit) { return waitForIdle(&limit); }

// Before shutdown, empty tables are enough: a job stays in its table until its Task is done,
// which is after its body and its report, so no body of a reaped job still runs. Once
// shutdown has emptied the tables, only its end says that the bodies have ended.
bool ThreadManager::waitForIdle(const std::chrono::milliseconds* limit) {
  if (calledFromJob() || calledFromWorker()) {
    throw std::logic_error(
        "ThreadManager::waitUntilIdle called from one of its own jobs, which it would wait for");
  }
  std::unique_lock lock(tableMutex);
  const bool unserved = (!importantTasks.empty() && !importantWorkerRunning) ||
                        (!normalTasks.empty() && !normalWorkerRunning);
  if (limit == nullptr && !stopped && isManualStart() && unserved) {
    throw std::logic_error(
        "ThreadManager::waitUntilIdle: manual start, and jobs that no worker runs; start the "
        "workers first, or wait with a limit");
  }
  const auto idle = [this] {
    return stopped ? stopFinished : importantTasks.empty() && normalTasks.empty();
  };
  if (limit == nullptr) {
    workerProgress.wait(lock, idle);
    return true;
  }
  return workerProgress.wait_for(lock, *limit, idle);
}

void ThreadManager::setJobEndHandler(JobEndHandler handler) {
  SharedHandler replacement;
  if (handler) replacement = std::make_shared<const JobEndHandler>(std::move(handler));
  {
    std::lock_guard lock(tableMutex);
    endHandler.swap(replacement);
  }
  // The former handler goes here, after the lock: destroying it runs the user's code.
}

void ThreadManager::startWorker(TaskType type) {
  {
    std::lock_guard lock(tableMutex);
    bool& running = isImportant(type) ? importantWorkerRunning : normalWorkerRunning;
    if (running || stopped) return;
    running = true;
  }
  try {
    launchWorker(type);
  } catch (...) {
    std::lock_guard lock(tableMutex);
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

void ThreadManager::enterJob(TaskType type, Job job) {
  // Made before the lock, and released after it when it is not entered: moving or destroying
  // the job may run the callable's own code.
  SharedJob shared = std::make_shared<const Job>(std::move(job));
  {
    std::lock_guard lock(tableMutex);
    if (stopped) throw std::logic_error("addTask: the ThreadManager has been shut down");
    TaskTable& table = isImportant(type) ? importantTasks : normalTasks;
    const std::int32_t id = nextTaskId();
    table.emplace_hint(table.end(), id, std::move(shared));
  }
  wakeSignal->bump();
  if (!isManualStart()) startWorker(type);
}

// Without a report the body is as it always was, so a manager with no handler pays only the
// test below. With one, the body learns how the job ends, tells the handler while it is still
// counted as running (so that shutdown waits for the report), and then lets the exception go on
// to the Task, which ends as the job ended.
Job ThreadManager::trackedBody(Job job, std::shared_ptr<JobReport> report) const {
  struct Leave {
    BodyCounter& counter;
    ~Leave() { counter.leave(); }
  };
  if (!report) {
    return [bodies = runningBodies, job = std::move(job)] {
      if (!bodies->enter()) return;
      const Leave leave{*bodies};
      const ScopeEntry scope(bodies.get());
      job();
    };
  }
  return [bodies = runningBodies, job = std::move(job), report = std::move(report)] {
    if (!bodies->enter()) {
      report->refuse();
      return;
    }
    const Leave leave{*bodies};
    const ScopeEntry scope(bodies.get());
    if (!report->begin()) return;  // its worker has reported it dropped by shutdown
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
    report->tell(end, end == JobEnd::Threw ? error : nullptr);
    if (error) std::rethrow_exception(error);
  };
}

// The passes A to F, arranged so that each turn of the loop takes the lock once:
//   under the lock: erase the jobs of the Tasks reaped in the previous turn (A); read the table
//   size and end when it is 0 (B); the quota, free places below maxRunningTasks and no more than
//   the jobs not yet started (C); the gate, which holds the Normal worker's starts while
//   importantTasks holds any job (D); take a reference to each of the lowest-id jobs that are
//   not running, up to the quota (E);
//   outside it: copy each of those jobs and build a Task from the copy, which starts it (E);
//   poll every held Task and drop the done ones from `tasks` and from the count (A); the next
//   turn at once (F), after a yield of the processor when the turn did nothing.
// Copying jobs, building and dropping Tasks, and destroying erased jobs all run user code (the
// callable's and its bound arguments' copy constructors and destructors), so they stay outside
// the lock: such code may call back into the manager, and a submitter waits behind no more
// than one turn's table accesses, whatever the jobs hold. The emptiness test and the clearing of
// the flag share one hold of the lock, and startWorker tests the flag under it after addTask has
// entered its job: a job entered while the worker ends is either seen by it or finds the flag clear
// and gets a new worker.
// With an end-of-job handler, each Task started in a turn shares a report with its body, made
// with the handler read in E: the body reports a job that it ran, and the worker, outside the
// lock, one that never ran (a done Task whose body never began, in A; a Task held at the end).
void ThreadManager::doTasksAsync(TaskType& type) {
  const bool important = isImportant(type);
  const TaskType jobClass = important ? TaskType::Important : TaskType::Normal;
  TaskTable& table = important ? importantTasks : normalTasks;
  bool& running = important ? importantWorkerRunning : normalWorkerRunning;
  const auto limit = static_cast<std::size_t>(maxRunningTasks);

  struct Held {
    Held(std::int32_t id, Job job, int timeoutSeconds, std::shared_ptr<JobReport> jobReport)
        : task(id, std::move(job), timeoutSeconds), report(std::move(jobReport)) {}
    Task task;
    std::shared_ptr<JobReport> report;  // null without a handler
    bool noticed = false;               // whether its end bumps the wake signal
  };
  std::vector<Held> tasks;
  tasks.reserve(limit);
  std::vector<std::int32_t> reaped;
  reaped.reserve(limit);
  std::vector<TaskTable::node_type> erased;
  erased.reserve(limit);
  std::vector<std::pair<std::int32_t, SharedJob>> toStart;
  toStart.reserve(limit);
  SharedHandler handler;  // emptied outside the lock: it may hold the handler's last reference

  const ScopeEntry scope(this);
  const Concurrency::scheduling_group::scope inGroup(bodyGroup);  // for the Tasks' bodies
  // Read before each turn's look at the tables and the Tasks (see WakeSignal).
  std::uint32_t seen = wakeSignal->read();
  std::unique_lock lock(tableMutex);
  for (;;) {
    if (!reaped.empty()) {
      for (const std::int32_t id : reaped) {
        erased.push_back(table.extract(id));
        // Gone from the table: shutdown dropped it after this worker had reported it.
        if (!erased.back() && endHandler) startedAtShutdown.push_back(id);
      }
      reaped.clear();
      workerProgress.notify_all();
      wakeSignal->bump();  // the Important table may have emptied, which opens the gate
    }
    const std::size_t remaining = table.size();
    if (remaining == 0) break;

    const std::size_t places = std::min(remaining, limit);
    const std::size_t quota = places > tasks.size() ? places - tasks.size() : 0;
    const bool gateOpen = important || importantTasks.empty();
    if (gateOpen && quota > 0) {
      std::size_t taken = 0;
      handler = endHandler;
      for (auto entry = table.begin(); entry != table.end() && taken < quota; ++entry) {
        const bool isRunning = std::any_of(tasks.begin(), tasks.end(), [&](const Held& held) {
          return held.task.getId() == entry->first;
        });
        if (isRunning) continue;
        ++taken;
        toStart.emplace_back(entry->first, entry->second);  // reserved: no allocation
      }
    }
    lock.unlock();

    // A job whose copy or Task cannot be made (its bound arguments' copy throws, or memory runs
    // out) ends as a job that failed: it is reaped, unrun, in the next turn. Letting the
    // exception leave this thread would end the whole process over one job.
    erased.clear();
    for (auto& [id, shared] : toStart) {
      // Counted before the Task exists: its job may start, and be seen running, at once.
      runningTaskCount.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<JobReport> report;
      try {
        if (handler) report = std::make_shared<JobReport>(handler, id, jobClass);
        tasks.emplace_back(id, trackedBody(Job(*shared), report), getTimeout(), report);
      } catch (...) {
        runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
        reaped.push_back(id);
        // Reported as a job that threw, unless its body began before the failure.
        if (report == nullptr && handler) {
          tellHandler(*handler, {id, jobClass, JobEnd::Threw, std::current_exception()});
        } else if (report != nullptr && report->begin()) {
          report->tell(JobEnd::Threw, std::current_exception());
        }
      }
      shared.reset();  // the last reference once shutdown has dropped the table's
    }
    handler.reset();
    const bool startedAny = !toStart.empty();
    toStart.clear();
    std::erase_if(tasks, [&](const Held& held) {
      if (!held.task.isDone()) return false;
      if (held.report) held.report->takeUnrun(JobEnd::TimedOutBeforeStart);
      reaped.push_back(held.task.getId());
      runningTaskCount.fetch_sub(1, std::memory_order_relaxed);
      return true;
    });
    // A turn that neither started nor reaped anything gives way before it takes the lock
    // again: it goes on polling, but on a machine whose processors are all taken (by the
    // other worker, the jobs, the submitters) a worker held by the gate would otherwise win
    // nearly every turn of the lock, and the worker that has jobs to start would wait.
    // Without busy polling it sleeps instead, once each held Task's end is set to wake it; a
    // Task that has ended meanwhile wakes it at once.
    if (!startedAny && reaped.empty()) {
      if (isBusyPolling()) {
        std::this_thread::yield();
      } else {
        try {
          for (Held& held : tasks) {
            if (held.noticed) continue;
            held.task.whenDone([signal = wakeSignal] { signal->bump(); });
            held.noticed = true;
          }
          wakeSignal->waitPast(seen);
        } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory for a notice; poll
        }
      }
    }
    seen = wakeSignal->read();
    lock.lock();
  }

  // The table is empty. Held Tasks remain only when shutdown emptied it: their jobs are asked
  // to cancel, and the count loses only what this worker held, since the other worker's Tasks
  // are still counted. Nothing of the manager is touched once the lock is released.
  for (const Held& held : tasks) held.task.cancel();
  // Shutdown reports none of the jobs held here, which had started: those with a report are
  // reported below if their bodies never began, the others (started before the handler was
  // set) not at all. No job can be entered after shutdown, so the lock may go for the reports
  // while the flag is still set.
  if (stopped && endHandler) {
    for (const Held& held : tasks) startedAtShutdown.push_back(held.task.getId());
  }
  if (stopped &&
      std::any_of(tasks.begin(), tasks.end(), [](const Held& h) { return h.report != nullptr; })) {
    lock.unlock();
    for (const Held& held : tasks) {
      if (held.report) {
        held.report->takeUnrun(held.task.isDone() ? JobEnd::TimedOutBeforeStart
                                                  : JobEnd::DroppedByShutdown);
      }
    }
    lock.lock();
  }
  runningTaskCount.fetch_sub(static_cast<std::int32_t>(tasks.size()), std::memory_order_relaxed);
  running = false;
  workerProgress.notify_all();
  lock.unlock();
}

}  // namespace Utils
