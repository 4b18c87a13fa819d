// The manager's own calls: construction and destruction, entering jobs, starting workers,
// waiting until idle, the end-of-job handler, the settings, and shutdown. The started job, the
// job path, the worker and the caller scopes have files of their own under internal/.
#include "threadmanager/utils/thread_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/fork.h"
#include "threadmanager/concurrency/scheduling_group.h"
#include "utils/internal/caller_scope.h"
#include "utils/internal/job_path.h"
#include "utils/internal/spinning_lock.h"
#include "utils/internal/started_job.h"
#include "utils/internal/timeout.h"
#include "utils/internal/wake_signal.h"
#include "utils/internal/worker.h"

namespace Utils {

using internal::activityOf;
using internal::CallerScope;
using internal::innermostScope;
using internal::isImportant;
using internal::kReportingDropped;
using internal::ScopeEntry;
using internal::scopesOf;
using internal::SpinningLock;
using internal::tellHandler;

namespace {

constexpr std::int32_t kLastIdBeforeWrap = 2'000'000'000;

// What the manager's timeout errors name as the owner of the timeout.
constexpr const char* kTimeoutOwner = "ThreadManager";

std::int32_t checkedLimit(std::int32_t limit) {
  if (limit < 1) {
    throw std::invalid_argument("ThreadManager: the running limit must be at least 1, not " +
                                std::to_string(limit));
  }
  return limit;
}

}  // namespace

std::int32_t ThreadManager::runningLimit(std::uint32_t threads) noexcept {
  if (threads == 0) return 2;
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(threads, std::numeric_limits<std::int32_t>::max()));
}

ThreadManager::ThreadManager(bool manual, int timeoutSeconds)
    : ThreadManager(
          manual, std::chrono::milliseconds(internal::timeoutInMs(timeoutSeconds, kTimeoutOwner))) {
}

ThreadManager::ThreadManager(const Settings& settings)
    : ThreadManager(settings.manualStart, settings.timeout) {
  if (settings.maxRunningTasks) maxRunningTasks = checkedLimit(*settings.maxRunningTasks);
  maxCoroutineJobs = checkedLimit(settings.maxCoroutineJobs);
  busyPolling = settings.busyPolling;
  priority = settings.priority;
  runningBodies->importantFirst = priority == Priority::Precedence;
  if (settings.threadLauncher) {
    launchWorker = [this, launch = settings.threadLauncher](TaskType type) {
      launch(type, [this, type]() mutable { doTasksAsync(type); });
    };
  }
}

ThreadManager::ThreadManager(bool manual, std::chrono::milliseconds timeout)
    : hardwareThreads(Concurrency::usable_processors()),
      maxRunningTasks(runningLimit(hardwareThreads)),
      timeoutMs(internal::timeoutInMs(timeout, kTimeoutOwner)),
      manualStart(manual),
      runningBodies(std::make_shared<BodyCounter>()),
      wakeSignal(std::make_shared<WakeSignal>()),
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
  timeoutMs.store(internal::timeoutInMs(seconds, kTimeoutOwner), std::memory_order_relaxed);
}

int ThreadManager::getTimeout() const noexcept {
  return timeoutMs.load(std::memory_order_relaxed) / 1000;
}

void ThreadManager::setTimeout(std::chrono::milliseconds timeout) {
  timeoutMs.store(internal::timeoutInMs(timeout, kTimeoutOwner), std::memory_order_relaxed);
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
      *options.deadline - std::chrono::steady_clock::now() > internal::kLongestTimeout) {
    throw std::out_of_range("submit: a deadline must be at most " +
                            std::to_string(internal::kLongestTimeout.count()) + " ms away");
  }
}

std::int32_t ThreadManager::enterJob(
    TaskType type, Job job, std::shared_ptr<internal::JobControl> control,
    std::optional<std::chrono::milliseconds> timeout,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  refuseInForkedChild("addTask");
  if (timeout) static_cast<void>(internal::timeoutInMs(*timeout, kTimeoutOwner));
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

void ThreadManager::doTasksAsync(TaskType& type) { Worker(*this, type).run(); }

}  // namespace Utils
