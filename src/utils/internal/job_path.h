// The job path: how an entered job is picked from its table, becomes a running Task, and is
// reaped, by the class's worker or by the thread that has just run a job of the class.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/utils/internal/job_control.h"
#include "threadmanager/utils/task.h"
#include "threadmanager/utils/thread_manager.h"
#include "utils/internal/caller_scope.h"
#include "utils/internal/started_job.h"

namespace Utils {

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
  [[nodiscard]] static bool important(TaskType type) noexcept {
    return internal::isImportant(type);
  }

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
                                   internal::ScopeEntry& scope) TM_EXCLUDES(m.tableMutex);

  // A Task held at shutdown: its job is asked to cancel, and ended as never run unless its body
  // has begun; false for one whose body's thread has reaped it.
  static bool releaseAtShutdown(ThreadManager& m, const Held& held) noexcept
      TM_EXCLUDES(m.tableMutex);

  // On the thread of a body that ran its job, once the copy has gone and the end is reported:
  // reaps the job and starts the next one of its class in its place. Nothing is done once
  // shutdown has begun (the counter is closed, and the manager may be going: a body that
  // destroys its own manager comes here after), or when the worker has reaped the job first.
  static void reapInBody(StartedJob& job) noexcept TM_EXCLUDES(job.manager.tableMutex);

 private:
  static void reapAndStart(ThreadManager& m, StartedJob& job) TM_EXCLUDES(m.tableMutex);
};

}  // namespace Utils
