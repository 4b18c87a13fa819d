#pragma once

// ThreadManager runs the jobs a program submits on background threads, in two priority classes
// (TaskType), each job as a Task (task.h) under a timeout that cancels it cooperatively; a
// submitted job has a handle (job_handle.h), and an end-of-job handler learns how each job
// ended. docs/guide.md is the user's guide.
//
// Scheduling. addTask gives every job an id from one counter (1 up to 2,000,000,001, then again
// from 1, skipping ids still in use) and enters it into the table of its class. Per class, one
// worker thread at a time (Settings::threadLauncher) turns the jobs of its table into running
// Tasks, in the order they were submitted (lowest id first, but across the wrap of the counter the
// jobs entered before it come first) and at most maxRunningTasks at a time, polls them without
// sleeping (a pause on the processor between looks, never a yield; or, with busy polling off,
// sleeps until there is something to do), erases each job once its Task is done, and ends when its
// table is empty. The thread of the task library that has run a job's body, once the job's place is
// free (a job given with addTask that returned; a submitted job, however it ended), erases the job
// itself and starts the next job of its class under the same rules, so that quick jobs follow one
// another on the threads that run them and none waits for the worker. Priority says how the classes
// share starting and processors; what already runs is never stopped. With automatic start
// (manualStart false) each submission starts its class's worker if it is not running; with manual
// start the owner calls startWorker or startWorkers. A callable that returns
// Concurrency::task<void> (task<R> for submit) is a coroutine job: its coroutine is its body, which
// holds a running place only until it first waits and no thread while suspended (the guide's "Jobs
// that wait: coroutine jobs" gives the rules).
//
// Timeouts. A job runs under the manager's timeout, or under its own timeout or deadline
// (JobOptions); timeouts take std::chrono durations, or whole seconds as an int, and Settings
// names every parameter. Intended, and no fault: the timeout counts from the moment a worker
// builds the job's Task (a deadline counts from wherever its caller chose instead), so a job
// that no thread of the task library has taken by then never runs (with a timeout of 0, or
// behind a saturated pool, some jobs end unrun); and a job given with addTask that throws or
// cancels itself keeps its running place until its timeout has elapsed. A submitted job gives
// its place back as soon as its body has ended.
//
// Thread safety. Distinct managers are independent. On one manager, every member function is
// safe to call from any thread at the same time, from this manager's jobs and from the copy
// constructors and destructors of their callables and arguments included, except where
// shutdown(), waitUntilIdle() and the destructor say otherwise. Jobs run on the task library's
// threads, never on the caller's or a worker's. No lock of the manager is held while job code
// or the end-of-job handler runs: a job's body, the copy of it that each Task gets (made by the
// worker after it has let go of the lock), or its destruction. The running count is exact: a
// worker that ends takes off only what it held.
//
// Memory ordering. Everything a job body did, and the destruction of every copy of the job,
// happens before shutdown() returns, and before waitUntilIdle() returns (true, for the form with
// a limit).
//
// Lifetime and ownership. The manager owns its tables and the jobs in them; each Task gets its
// own copy of its job. A job holds decayed copies of the arguments given to addTask, except that
// a string literal is held as a pointer to its characters and an object given by pointer is not
// owned: the owner keeps such objects alive until the jobs have ended, which waitUntilIdle(),
// shutdown() and the destructor guarantee on return: by then every copy of every job (the
// table's, each Task's, and the one each body runs), whether its body ran, never ran or was
// dropped, has been destroyed, so that the arguments' destructors touch nothing that the owner
// frees next. The one exception is the copy of a body that calls the destructor itself, which
// goes when that body returns. What shutdown() ends, and what may outlive it, is said there.
//
// Forks. A manager belongs to the process that made it. In a child of fork() (see
// threadmanager/concurrency/fork.h), which has none of the parent's workers and job bodies, a
// manager that the parent made can only be destroyed: its destructor waits for nothing, runs no
// job and tells no handler, and gives back only what the parent's threads cannot have left
// mid-change (jobs left in the tables while the lock was held at the fork stay unreleased).
// addTask, startWorker(s), waitUntilIdle, setJobEndHandler and shutdown throw std::logic_error
// there; the other queries and setters answer for the child's copy. The child may make and use
// managers of its own.

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "threadmanager/base/mutex.h"
#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/utils/internal/callable_traits.h"
#include "threadmanager/utils/internal/job_control.h"
#include "threadmanager/utils/internal/job_table.h"
#include "threadmanager/utils/job_handle.h"
#include "threadmanager/utils/task.h"

namespace Utils {

// Priority class of a job. The underlying type is fixed, so any int is a valid value; every
// value other than Important (a cast 2 or -1 included) counts as Normal everywhere.
enum class TaskType : int { Normal = 0, Important = 1 };

// How a manager's two classes share the starting of jobs and the processors
// (ThreadManager::Settings::priority).
enum class Priority {
  // The Normal worker starts nothing while the Important table holds any job: important work
  // never waits behind normal work, and a steady stream of important jobs stops normal ones.
  Gate,
  // Both workers start jobs up to their own limits, and the Important class comes first for
  // processors: the bodies (and coroutine segments) of its jobs that wait for a thread are taken
  // before the Normal class's, and one that finds every core thread held gets a thread of its
  // own at once. Normal jobs keep starting under any stream of important ones.
  Precedence,
};

// How a job ended, as the end-of-job handler is told (ThreadManager::setJobEndHandler).
enum class JobEnd {
  Returned,               // the body returned, before or after its timeout
  Threw,                  // the body threw something other than Concurrency::task_canceled
  CancelledItself,        // the body threw task_canceled with no cancellation requested
  CancelledWhileRunning,  // the body threw task_canceled once its timeout (or shutdown) asked it
  TimedOutBeforeStart,    // started by its worker, but its timeout elapsed before it was called
  DroppedByShutdown,      // shutdown() dropped it before its body began
  CancelledBeforeStart,   // its handle cancelled it before its body began (submit)
};

// One job's end. `type` is the class the job ran in: Important, or Normal for any other value.
struct JobOutcome {
  std::int32_t id;
  TaskType type;
  JobEnd end;
  std::exception_ptr error;  // what the job threw, for Threw (and a failed copy); else null
};

using JobEndHandler = std::function<void(const JobOutcome&)>;

// A submitted job's own timeout (JobOptions::timeout): none, or a whole number of milliseconds,
// read as a std::optional<std::chrono::milliseconds> is. It takes any std::chrono duration with
// an integer count; one finer than a millisecond is rounded up to the next whole millisecond, so
// that a job never gets less time than it was given. A floating-point number of seconds, or a
// duration with a floating-point count, does not compile, and the compiler says why, as for the
// manager's constructor.
class JobTimeout {
 public:
  constexpr JobTimeout() noexcept = default;
  constexpr JobTimeout(std::nullopt_t /*none*/) noexcept {}  // NOLINT: converts like optional's
  template <std::integral Rep, class Period>
  constexpr JobTimeout(std::chrono::duration<Rep, Period> timeout)  // NOLINT: the point
      : value_(std::chrono::ceil<std::chrono::milliseconds>(timeout)) {}
  template <std::floating_point Rep, class Period>
  JobTimeout(std::chrono::duration<Rep, Period> /*timeout*/) {  // NOLINT: refused with a reason
    static_assert(
        internal::rejected<Rep>,
        "ThreadManager: a timeout in floating-point seconds would be cut to whole ones; give a "
        "std::chrono duration instead, such as std::chrono::milliseconds(500)");
  }
  template <std::floating_point Seconds>
  JobTimeout(Seconds /*seconds*/) {  // NOLINT: refused with a reason
    static_assert(
        internal::rejected<Seconds>,
        "ThreadManager: a timeout in floating-point seconds would be cut to whole ones; give a "
        "std::chrono duration instead, such as std::chrono::milliseconds(500)");
  }

  [[nodiscard]] constexpr bool has_value() const noexcept { return value_.has_value(); }
  constexpr explicit operator bool() const noexcept { return value_.has_value(); }
  // Throws std::bad_optional_access when there is none.
  [[nodiscard]] constexpr std::chrono::milliseconds value() const { return value_.value(); }
  [[nodiscard]] constexpr std::chrono::milliseconds operator*() const noexcept { return *value_; }
  [[nodiscard]] constexpr std::chrono::milliseconds value_or(
      std::chrono::milliseconds otherwise) const noexcept {
    return value_.value_or(otherwise);
  }
  constexpr operator std::optional<std::chrono::milliseconds>() const noexcept {  // NOLINT
    return value_;
  }
  friend constexpr bool operator==(const JobTimeout&, const JobTimeout&) noexcept = default;

 private:
  std::optional<std::chrono::milliseconds> value_;
};

// How submit runs one job: its class, and either its own timeout instead of the manager's, or
// a deadline. With a deadline, the job's Task gets what remains of it when a worker builds the
// Task (rounded up to a whole millisecond), so that the time a job waited in its table counts
// against it; a job whose deadline has passed before its body begins ends as
// JobEnd::TimedOutBeforeStart, unrun. submit throws std::invalid_argument for a job given both,
// and std::out_of_range for a deadline further away than the longest timeout.
struct JobOptions {
  TaskType type = TaskType::Normal;
  JobTimeout timeout = std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// The manager of jobs described at the top of this file.
class ThreadManager {
 public:
  // Everything a manager is built with, each setting by name, so that no two can be swapped.
  struct Settings {
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    bool manualStart = false;
    bool busyPolling = true;
    // Per class; none: the processors the process may use (Concurrency::usable_processors(),
    // its CPU set), as the pool's core threads are. Any value from 1 to the largest
    // std::int32_t (std::numeric_limits<std::int32_t>::max()) is accepted and works: a worker's
    // memory grows with the jobs it actually runs, never with the limit.
    std::optional<std::int32_t> maxRunningTasks = std::nullopt;
    // Per class, the coroutine jobs started and not yet ended, waiting or running: a coroutine
    // job holds a running place (of maxRunningTasks) only until its coroutine first waits, and
    // this bounds how many wait at once. The jobs beyond it wait in their table, in order.
    std::int32_t maxCoroutineJobs = 10'000;
    // How the two classes share starting and processors (see Priority).
    Priority priority = Priority::Gate;
    // Makes the thread a worker runs on, for an embedder that names its threads, sets their
    // priority or counts them: called with the worker's class and its loop, which it runs once,
    // on a thread of its own (detached, or joined elsewhere after the loop has returned). It is
    // called by startWorker (and by the calls that start workers themselves, addTask and
    // waitUntilIdle with automatic start), never under a lock of the manager and never from
    // two threads at once for the same class. A launcher that cannot make a thread throws, as
    // std::thread does, a std::system_error: startWorker then clears the worker's running flag
    // and lets it propagate, the jobs staying entered. The worker counts as running from the
    // call until its loop returns, so the loop must be run: shutdown and the waits wait for it.
    // Empty: a detached std::thread.
    std::function<void(TaskType type, std::function<void()> loop)> threadLauncher = nullptr;
  };

  // Throws std::out_of_range for a timeout that Task rejects (below 0 or above
  // Task::kMaxTimeoutSeconds).
  ThreadManager(bool manualStart, int timeoutSeconds);
  // The same with a timeout in milliseconds (0 to the largest signed 32-bit value); any
  // std::chrono duration that converts without loss will do.
  ThreadManager(bool manualStart, std::chrono::milliseconds timeout);
  // Throws std::out_of_range for the timeout as above, std::invalid_argument for a running
  // limit below 1.
  explicit ThreadManager(const Settings& settings);
  // A floating-point number of seconds would be cut to whole ones: a call with one does not
  // compile, and the compiler says why.
  template <std::floating_point Seconds>
  ThreadManager(bool, Seconds) : ThreadManager(false, 0) {
    static_assert(
        internal::rejected<Seconds>,
        "ThreadManager: a timeout in floating-point seconds would be cut to whole ones; give a "
        "std::chrono duration instead, such as std::chrono::milliseconds(500)");
  }
  // The first argument says manual start and is a bool: (5, false) is a swapped call.
  template <class ManualStart, class Timeout>
  requires(!std::same_as<std::remove_cvref_t<ManualStart>, bool>)
      ThreadManager(ManualStart&& manualStart, Timeout&& timeout)
  = delete;
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;
  ThreadManager(ThreadManager&&) = delete;
  ThreadManager& operator=(ThreadManager&&) = delete;
  // Calls shutdown(), except in a forked child of the process that made the manager (see Forks
  // at the top). From inside one of this manager's job bodies it waits for every other body,
  // not for the one it is called from, which goes on after the manager is gone and must not
  // touch it any more. From code that a worker of this manager runs (the copy or the destructor
  // of a job's callable or arguments, or the end-of-job handler that a worker calls for a job
  // that never ran, exit() there included, as it runs the destructors of static managers on
  // that thread), which the worker would return to, it ends the process with a one-line reason
  // on standard error, naming what the worker was running, instead of waiting for itself for
  // ever.
  ~ThreadManager();

  // Binds `callable` to decayed copies of `args` and enters the job into the table of `type`;
  // with automatic start, then starts that type's worker. Member function pointers take the
  // object (or a pointer to it) as the first argument, as std::invoke does. Throws
  // std::invalid_argument for a null function pointer, member pointer or std::function,
  // std::logic_error after shutdown, and whatever startWorker throws (the job is entered then;
  // for a thread the system refused, a std::system_error that says so: the next addTask,
  // startWorker or waitUntilIdle starts the worker, and the job runs).
  // A callable that returns Concurrency::task<void> makes a coroutine job (see Scheduling at the
  // top); one that returns any other task does not compile: submit gives its value.
  template <class F, class... Args>
  void addTask(TaskType type, F&& callable, Args&&... args);

  // As addTask, and returns the job's handle (job_handle.h): its id, the task of what the
  // callable returns, and cancel() for this one job. Unlike an addTask job, a submitted job
  // gives back its running place as soon as its body has ended, however it ended, or as soon as
  // its cancellation is seen before it began; its report comes first, as for every job. With
  // JobOptions, the job has its own timeout instead of the manager's.
  template <class F, class... Args>
  [[nodiscard]] auto submit(TaskType type, F&& callable, Args&&... args);
  template <class F, class... Args>
  [[nodiscard]] auto submit(const JobOptions& options, F&& callable, Args&&... args);

  // Starts the worker of `type` on a new detached thread unless it is running. When the thread
  // cannot be created, the running flag is cleared again and the std::system_error propagates;
  // the jobs stay in their table, and a later call can start the worker.
  void startWorker(TaskType type);
  // startWorker(Important), then startWorker(Normal).
  void startWorkers();

  // The timeout in whole seconds of every Task built from now on; running Tasks keep theirs.
  // Throws std::out_of_range, and changes nothing, for what Task rejects.
  void setTimeout(int seconds);
  // The same in milliseconds, from 0 to the largest signed 32-bit value.
  void setTimeout(std::chrono::milliseconds timeout);
  // A floating-point number of seconds would be cut to whole ones: as for the constructor.
  template <std::floating_point Seconds>
  void setTimeout(Seconds) {
    static_assert(
        internal::rejected<Seconds>,
        "ThreadManager: a timeout in floating-point seconds would be cut to whole ones; give a "
        "std::chrono duration instead, such as std::chrono::milliseconds(500)");
  }
  // Whole seconds, truncated toward zero.
  [[nodiscard]] int getTimeout() const noexcept;
  [[nodiscard]] std::chrono::milliseconds getTimeoutDuration() const noexcept;
  // The most Tasks that one worker holds at a time. A worker reads it when it starts, so a
  // change applies to the workers started after it. Throws std::invalid_argument below 1; every
  // value above works, up to the largest std::int32_t, as for Settings::maxRunningTasks.
  void setMaxRunningTasks(std::int32_t limit);
  [[nodiscard]] std::int32_t getMaxRunningTasks() const noexcept;
  void setManualStart(bool manual) noexcept;
  [[nodiscard]] bool isManualStart() const noexcept;
  // Tasks started and not yet reaped, over both workers; a snapshot.
  [[nodiscard]] int getRunningTaskCount() const noexcept;

  // How a worker waits while its table holds jobs. With busy polling (the default, and what
  // the demo runs) it polls its Tasks without pause, one processor per worker. Without, a turn
  // that has nothing to start and nothing done sleeps until one of the worker's Tasks is done,
  // a job enters a table, the Important table empties, or shutdown; the rules of the loop (the
  // order, the limit, the gate, reaping, the count) are the same. Takes effect on running
  // workers too, from their next turn.
  void setBusyPolling(bool busy) noexcept;
  [[nodiscard]] bool isBusyPolling() const noexcept;
  // Settings::maxCoroutineJobs, as the manager was built with it.
  [[nodiscard]] std::int32_t getMaxCoroutineJobs() const noexcept { return maxCoroutineJobs; }
  // The policy the manager was built with.
  [[nodiscard]] Priority getPriority() const noexcept { return priority; }

  // Blocks until both tables are empty and no job body of this manager runs: every job
  // submitted, before the call or while it waits, has been reaped or dropped, and every copy of
  // it destroyed. A limit too long for the clock waits as long as it takes. After shutdown
  // it returns once shutdown has finished. A job that ignores its cancellation is waited for.
  // With manual start, throws std::logic_error when a table holds jobs that no worker runs at
  // the call, rather than hang a program that has nobody else to start them; the form with a
  // limit waits then, as another thread may start a worker. With automatic start, a table that
  // holds jobs while its worker is not running (the system refused its thread) has its worker
  // started by the wait, at the call and while it waits; if the thread is refused again, the
  // wait throws that std::system_error, the jobs staying entered. Throws std::logic_error when
  // called from one of this manager's jobs, from code its workers run, or from its end-of-job
  // handler: all of them it would wait for.
  void waitUntilIdle();
  // The same, giving up after `limit`: true once idle, false when the limit passed first.
  [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds limit);

  // Has the manager call `handler` once for every job that its worker starts, or shutdown drops,
  // from now on, with the job's id, its class and how it ended; an empty handler turns the reports
  // off. A job reports to the handler set when its worker started it, or, for a job that never left
  // its table, when shutdown dropped it. The handler runs on the library's threads (the pool thread
  // of the job's body, just after it; a worker, for a job that never ran; the thread that shuts
  // down, for the jobs it drops), possibly on several at once, never under a lock of the manager,
  // and always before the job is reaped, so every report has been made when waitUntilIdle() or
  // shutdown() returns. A submitted job's result() is settled before its report: the handler
  // finds it done, with the end the report gives. An exception that it throws is caught and
  // dropped: it changes neither the job's end nor the manager. It must not wait for this manager
  // (waitUntilIdle, shutdown, the destructor). The started jobs share the handler, and a body that
  // waits for a pool thread when shutdown returns holds it until it is turned away, so its last
  // reference may go after shutdown (the jobs' copies do not). Without a handler, the reports cost
  // each job one test of a pointer.
  void setJobEndHandler(JobEndHandler handler);

  // Drops every job not yet started unrun, requests cancellation of every running job, and
  // returns once both workers have ended and no job body started by this manager is still
  // running; a job that ignores cancellation is waited for. A Task's chain may outlive that (its
  // timer runs out on its own), but it holds no copy of the job any more, its job body never
  // runs again and nothing of the manager is touched. After shutdown, addTask throws
  // std::logic_error and startWorker and startWorkers do nothing; the queries and setters keep
  // working. Idempotent, and safe from several threads. Called from inside one of this
  // manager's jobs, or from code a worker of this manager runs, it would wait for itself: it
  // throws std::logic_error instead, and changes nothing.
  void shutdown();

 private:
  // The job path's machinery, each defined in a file of its own under src/utils/internal/:
  // started_job.h (BodyCounter, StartedJob), wake_signal.h, job_path.h (Held, ToStart,
  // JobPath) and worker.h.
  struct BodyCounter;
  struct WakeSignal;
  struct StartedJob;
  struct Held;
  struct ToStart;
  struct JobPath;
  class Worker;
  // Per class: what its worker shares with the threads that end its jobs' bodies, each of which
  // reaps its own job and starts the next one (JobPath). Guarded by tableMutex.
  struct ClassRun {
    std::list<Held> adopted;      // Tasks those threads started, for the worker to hold
    std::size_t placesTaken = 0;  // running places of the class taken
    std::size_t inHand = 0;       // threads working outside the lock on the class's jobs
    std::size_t limit = 1;        // the running limit, as the class's worker read it
  };
  using SharedHandler = std::shared_ptr<const JobEndHandler>;
  using SharedJob = internal::SharedJob;
  using TableEntry = internal::TableEntry;
  using TaskTable = internal::TaskTable;

  // The addTask steps after the job is made: id, insertion, automatic start. A submitted job
  // brings its shared state and its own timeout. Returns the job's id.
  std::int32_t enterJob(
      TaskType type, Job job, std::shared_ptr<internal::JobControl> control = nullptr,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      TM_EXCLUDES(tableMutex);
  // The checks of a submitted job's options, before anything of the job is made.
  static void checkOptions(const JobOptions& options);
  // The shutdown steps; waits for every running body but `ownBodies` of them (the caller's).
  void stop(std::uint32_t ownBodies) TM_EXCLUDES(tableMutex);
  // The body of a worker thread (a Worker's run); only startWorker runs it, on the copy of the
  // type that the thread holds.
  void doTasksAsync(TaskType& type) TM_EXCLUDES(tableMutex);
  // The job a Task runs: the started job's body (StartedJob::run), which holds its copy.
  [[nodiscard]] static Job trackedBody(std::shared_ptr<StartedJob> started);
  // Tells `handler` of the jobs in `dropped` that no worker had started.
  void reportDropped(const JobEndHandler& handler, const TaskTable& dropped,
                     TaskType jobClass) const TM_EXCLUDES(tableMutex);
  // Both forms of waitUntilIdle; no limit when `limit` is null.
  [[nodiscard]] bool waitForIdle(const std::chrono::milliseconds* limit) TM_EXCLUDES(tableMutex);
  // With automatic start, for a call that starts workers on its own (addTask, waitUntilIdle):
  // the worker of each table that holds jobs with no worker running, and one worker. A thread
  // the system refuses throws std::system_error naming `call`, the jobs staying entered.
  void startRefusedWorkers(const char* call) TM_EXCLUDES(tableMutex);
  void startWorkerFor(TaskType type, const char* call) TM_EXCLUDES(tableMutex);
  // What waitUntilIdle waits for: both tables empty and both workers ended, or, once shut down,
  // the shutdown finished.
  [[nodiscard]] bool isIdle() const TM_REQUIRES(tableMutex);
  // Throws the std::logic_error of `call` (shutdown, waitUntilIdle) when the calling thread runs
  // code of this manager that the call would wait for: a job, code a worker runs, or the
  // end-of-job handler, which the message names.
  void refuseFromOwnCode(const char* call) const;
  // Gives the next id that neither table holds.
  [[nodiscard]] std::int32_t nextTaskId() TM_REQUIRES(tableMutex);
  // In a forked child of the process that made the manager: throws std::logic_error, naming
  // `call`, for the calls that would take the lock or wait for the parent's workers.
  void refuseInForkedChild(const char* call) const;
  // The destructor in such a child: drops what the parent's threads may have left mid-change.
  void abandonInForkedChild() noexcept;

  // maxRunningTasks for a process that may use `threads` processors: that many, or 2 when
  // unknown.
  [[nodiscard]] static std::int32_t runningLimit(std::uint32_t threads) noexcept;
  template <class F>
  static void rejectNull(const F& callable, const char* call);

  std::uint32_t hardwareThreads;
  std::int32_t lastTaskId TM_GUARDED_BY(tableMutex) = 0;
  std::atomic<std::int32_t> maxRunningTasks;
  Priority priority = Priority::Gate;      // set by the constructor, before any worker
  std::int32_t maxCoroutineJobs = 10'000;  // likewise
  std::atomic<std::int32_t> runningTaskCount{0};
  std::atomic<std::int32_t> timeoutMs;
  bool importantWorkerRunning TM_GUARDED_BY(tableMutex) = false;
  bool normalWorkerRunning TM_GUARDED_BY(tableMutex) = false;
  std::atomic<bool> manualStart;
  TaskTable importantTasks TM_GUARDED_BY(tableMutex);
  TaskTable normalTasks TM_GUARDED_BY(tableMutex);
  ClassRun importantRun TM_GUARDED_BY(tableMutex);
  ClassRun normalRun TM_GUARDED_BY(tableMutex);
  Base::Mutex tableMutex;

  bool stopped TM_GUARDED_BY(tableMutex) = false;       // set once by shutdown
  bool stopFinished TM_GUARDED_BY(tableMutex) = false;  // set once a shutdown has waited for all
  SharedHandler endHandler TM_GUARDED_BY(tableMutex);   // null while no handler is set
  // With tableMutex: notified when a worker has erased reaped jobs, when a running flag clears
  // and when a shutdown has finished.
  std::condition_variable workerProgress;
  // Shared with every job given to a Task, so a job never touches a destroyed manager.
  std::shared_ptr<BodyCounter> runningBodies;
  std::atomic<bool> busyPolling{true};
  // What a worker that is not busy polling sleeps on: bumped by every event it waits for.
  // Shared with the Tasks' end notices, which may come after the manager is gone.
  std::shared_ptr<WakeSignal> wakeSignal;
  // Runs a worker whose flag is already set on a thread of its own: Settings::threadLauncher,
  // or a detached std::thread.
  std::function<void(TaskType)> launchWorker;
  // The process the manager was made in, as Concurrency::fork_generation() tells it.
  std::uint64_t forkGeneration;
};

// Only the callables that can be null are tested; any other one is always callable.
template <class F>
void ThreadManager::rejectNull(const F& callable, const char* call) {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
    if (callable == nullptr) throw std::invalid_argument(std::string(call) + ": null callable");
  } else if constexpr (internal::isStdFunction<F>) {
    if (!callable) throw std::invalid_argument(std::string(call) + ": empty callable");
  }
}

template <class F, class... Args>
void ThreadManager::addTask(TaskType type, F&& callable, Args&&... args) {
  static_assert((std::is_copy_constructible_v<std::decay_t<Args>> && ...) &&
                    std::is_copy_constructible_v<std::decay_t<F>>,
                "addTask: the callable and its arguments must be copyable, as each Task runs "
                "its own copy of the job");
  static_assert(std::is_invocable_v<std::decay_t<F>&, std::decay_t<Args>&...>,
                "addTask: the callable cannot be called with these arguments");
  rejectNull<std::decay_t<F>>(callable, "addTask");
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  if constexpr (internal::isTask<std::remove_cv_t<R>>) {
    static_assert(std::is_same_v<std::remove_cv_t<R>, Concurrency::task<void>>,
                  "addTask: a coroutine job returns Concurrency::task<void>; submit gives the "
                  "value of a task<R>");
    enterJob(type, CoroutineJob{[f = std::decay_t<F>(std::forward<F>(callable)),
                                 ... a = std::decay_t<Args>(std::forward<Args>(args))]() mutable
                                -> Concurrency::task<void> { return std::invoke(f, a...); }});
  } else {
    enterJob(type, [f = std::decay_t<F>(std::forward<F>(callable)),
                    ... a = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
      std::invoke(f, a...);
    });
  }
}

template <class F, class... Args>
auto ThreadManager::submit(TaskType type, F&& callable, Args&&... args) {
  return submit(JobOptions{.type = type}, std::forward<F>(callable), std::forward<Args>(args)...);
}

template <class F, class... Args>
auto ThreadManager::submit(const JobOptions& options, F&& callable, Args&&... args) {
  static_assert((std::is_copy_constructible_v<std::decay_t<Args>> && ...) &&
                    std::is_copy_constructible_v<std::decay_t<F>>,
                "submit: the callable and its arguments must be copyable, as each Task runs "
                "its own copy of the job");
  static_assert(std::is_invocable_v<std::decay_t<F>&, std::decay_t<Args>&...>,
                "submit: the callable cannot be called with these arguments");
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  static_assert(std::is_void_v<R> || std::is_move_constructible_v<R>,
                "submit: the callable must return void or a movable value");
  static_assert(!std::is_reference_v<R>,
                "submit: the callable must return a value, not a reference");
  rejectNull<std::decay_t<F>>(callable, "submit");
  checkOptions(options);
  if constexpr (internal::isTask<std::remove_cv_t<R>>) {
    using V = typename std::remove_cv_t<R>::result_type;
    auto state = std::make_shared<internal::JobResult<V>>();
    const std::int32_t id =
        enterJob(options.type,
                 CoroutineJob{[f = std::decay_t<F>(std::forward<F>(callable)),
                               ... a = std::decay_t<Args>(std::forward<Args>(args)),
                               state]() mutable -> Concurrency::task<void> {
                   auto start = [&]() -> R { return std::invoke(f, a...); };
                   return internal::JobResult<V>::runCoroutine(state, start);
                 }},
                 state, options.timeout, options.deadline);
    return JobHandle<V>(id, std::move(state));
  } else {
    auto state = std::make_shared<internal::JobResult<R>>();
    const std::int32_t id = enterJob(
        options.type,
        [f = std::decay_t<F>(std::forward<F>(callable)),
         ... a = std::decay_t<Args>(std::forward<Args>(args)), state]() mutable {
          auto call = [&]() -> R { return std::invoke(f, a...); };
          state->run(call);
        },
        state, options.timeout, options.deadline);
    return JobHandle<R>(id, std::move(state));
  }
}

}  // namespace Utils
