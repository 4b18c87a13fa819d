// The worker of one class: the loop that starts the jobs of its table as Tasks, polls them,
// reaps them, and ends when the table is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <vector>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/utils/thread_manager.h"
#include "utils/internal/caller_scope.h"
#include "utils/internal/job_path.h"
#include "utils/internal/started_job.h"

namespace Utils {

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
        important(internal::isImportant(type)),
        jobClass(important ? TaskType::Important : TaskType::Normal),
        limit(static_cast<std::size_t>(owner.getMaxRunningTasks())),
        coroutineLimit(static_cast<std::size_t>(owner.maxCoroutineJobs)),
        scope(&owner, internal::kReleasingJob) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() = default;

  // The loop; returns once the worker has ended.
  void run() TM_EXCLUDES(manager.tableMutex);

 private:
  [[nodiscard]] TaskTable& table() TM_REQUIRES(manager.tableMutex) {
    return JobPath::tableOf(manager, jobClass);
  }
  [[nodiscard]] ClassRun& classRun() TM_REQUIRES(manager.tableMutex) {
    return JobPath::runOf(manager, jobClass);
  }

  // Before the first turn: reserves the room for a turn's bookkeeping; false once the worker
  // has ended without it.
  [[nodiscard]] bool reserveRoom() TM_EXCLUDES(manager.tableMutex);
  // After each turn, outside the lock: doubles the room, up to the limit, when the turn's pick
  // was held back by it, and makes sure of it in every vector, if memory allows; pick takes no
  // more than fits otherwise.
  void growRoom() TM_EXCLUDES(manager.tableMutex);
  // Without that room: ends the oldest job waiting as one that threw `error`; false, with the
  // worker ended, when the table is empty.
  [[nodiscard]] bool failOldest(const std::exception_ptr& error) TM_EXCLUDES(manager.tableMutex);
  // The steps of a turn, in this order; the first two under the lock, the others after it,
  // where they run user code: the analysis refuses a call to them with the lock held.
  void reap() TM_REQUIRES(manager.tableMutex);
  void pick() TM_REQUIRES(manager.tableMutex);
  // Starts what pick took (JobPath::launch, one job); returns whether pick took anything.
  bool start() TM_EXCLUDES(manager.tableMutex);
  // Returns whether it gave back a waiting coroutine job's place, which the next turn can fill.
  bool poll() TM_EXCLUDES(manager.tableMutex);
  void wait(std::uint32_t seen) TM_EXCLUDES(manager.tableMutex);
  // In place of start, poll and wait in a turn that found the manager shut down.
  void releaseAtShutdown() TM_EXCLUDES(manager.tableMutex);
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
  internal::ScopeEntry scope;
  std::list<Held> tasks;                     // held: started here, or adopted
  std::vector<std::int32_t> reaped;          // found done by poll, erased by the next reap
  std::vector<TaskTable::node_type> erased;  // taken out by reap, destroyed after the lock
  std::vector<ToStart> toStart;              // taken by pick, started by start
  std::list<Held> dropped;                   // Tasks that need no more: destroyed outside the lock
  SharedHandler handler;  // emptied outside the lock: it may hold the handler's last reference
};

}  // namespace Utils
