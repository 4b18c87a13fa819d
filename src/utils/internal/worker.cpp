// The worker loop's turns: adopt, reap, pick under the lock; start, poll and wait after it;
// the release of its Tasks at shutdown and its end.
#include "utils/internal/worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <utility>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/scheduling_group.h"
#include "threadmanager/concurrency/spin_wait.h"
#include "utils/internal/wake_signal.h"

namespace Utils {

using internal::tellHandler;

namespace {

// The pause of a busy-polling worker between two turns that found nothing to do: short beside
// a job's time slice, long beside one look at the lock and the Tasks.
constexpr std::chrono::microseconds kPollPause{1};
// The Tasks a worker makes room for when it starts; the room doubles, up to the running limit,
// whenever a turn could have started more, so that it follows the jobs that run.
constexpr std::size_t kFirstRoom = 16;

}  // namespace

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
