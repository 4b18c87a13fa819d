#pragma once

// The layer's scheduler: the work-stealing pool that schedule() hands every item to
// (scheduler.h), with its slots of threads, their queues and the shared queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "concurrency/internal/body_threads.h"
#include "concurrency/internal/pool_monitor.h"
#include "concurrency/internal/pool_worker.h"
#include "concurrency/internal/waiting_bodies.h"
#include "concurrency/internal/worker_sleep.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency::internal {

// A fixed set of core threads, one per usable processor, plus threads that the monitor
// (PoolMonitor) adds while queued work makes no progress (every thread blocked in a long body)
// and that retire again once idle. Each worker has its own queue; submissions from outside go
// to a shared queue, from which workers take everything at once, and idle workers steal half of
// a busy one's queue.
//
// The shared queue is a lock-free stack linked through nextWork: a submitter from outside
// pushes with one compare-exchange and takes no mutex, so it never waits for a worker. A worker
// takes the whole stack with one exchange (no ABA: nothing is ever popped singly), reverses it
// to submission order, runs the first item and moves the rest to the back of its own queue,
// where idle workers steal them.
//
// A worker runs its own work first (its latest submission, then its queue), but once in a while
// takes from the shared queue first, so work from outside is never starved by work from inside.
// The monitor moves the queue of a worker that is stuck in one long item to the shared queue,
// where workers that are making progress find it.
//
// Waking is kept off the hot path (WorkerSleep, which gives the ordering argument): a submitter
// wakes a parked worker only when no worker is already searching for work, and a searcher that
// finds work wakes the next one. A batch of items wakes as many workers as it has items beyond
// those searching, all at once.
//
// Bodies and steps. A task body (WorkItem::isBody) may hold its thread for as long as it likes;
// everything else is a step, meant to be short. Three kinds of thread, in three ranges of slots:
// the core threads, which run anything; the step threads, which the monitor starts while steps
// are stuck and which never run a body; and the body threads (BodyThreads), which the monitor
// starts for waiting bodies and which run nothing else. A step thread that comes to a body (from
// its queue, a theft, the shared stack), and the monitor when it moves a stuck thread's work,
// set it aside on the FIFO of its group (WaitingBodies). The core threads take waiting bodies of
// any group, before their own queue; a body thread takes those of a group that holds fewer body
// threads than its share, the groups taking turns. So steps always have the step threads,
// however many bodies block; bodies always have the body threads, however many steps block; and
// the bodies of one group, blocked or not, hold at most its share of the body threads, so that
// the bodies of another group never wait behind them. A group with a bound of its own runs no
// more bodies than that at once, on any threads: the core threads and body threads count its
// bodies in WaitingBodies, and set aside those beyond it. A waiting body whose token gets cancelled
// would end unrun, which is a step: the monitor moves it back to the shared queue on its next
// tick after a cancellation, where any thread ends it.
//
// Threads that cannot be made: the pool runs with the core threads it could start, and throws
// from its constructor only when it could start none (or no monitor); a thread the monitor
// cannot add is tried again on a later tick, and the work waits for the threads there are.
//
// Thread safety: submit(), submitBatch() and stats() are safe from any thread; the calls under
// "the monitor's" are for the monitor's thread. The locks are each worker's queue lock and
// those of WorkerSleep, WaitingBodies, BodyThreads and PoolMonitor; none is held while another
// is taken, except the queue locks under WorkerSleep's (a parker's last look) and WaitingBodies'
// under BodyThreads' (a body thread's look before it parks). No user code runs under any.
//
// Lifetime: the process's pool is made on first use and never destroyed (ProcessService), so
// that work still running when the process exits never meets a destroyed pool.
class ThreadPool {
 public:
  ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(WorkItem* item) noexcept;
  // A group with a bound of its own exists from now on (see runOnCore()).
  void noteBoundedGroup() noexcept { boundedGroups_.store(true, std::memory_order_relaxed); }
  void submitBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept;
  [[nodiscard]] PoolStats stats() const noexcept;

  // Makes the calling thread the owner of `self`, a slot of this pool.
  void adopt(Worker& self) noexcept;

  // The monitor's: whether every worker sleeps with no wake on its way.
  [[nodiscard]] bool allAsleep() noexcept;
  // The monitor's: moves the work queued on each thread that runs steps and has been inside one
  // item since the last look, and says whether any finished an item since.
  bool rescueStuckWork() noexcept;
  // The monitor's: takes the shared stack, sets its bodies aside and pushes the rest back. The
  // steps pushed back go on top of what came meanwhile, which the pool is stuck enough not to
  // mind.
  void setAsideSharedBodies() noexcept;
  // The monitor's, after a cancellation: the waiting bodies that would now end unrun go to the
  // shared queue, where any thread ends them.
  void releaseCancelledBodies() noexcept;
  // The monitor's: gives the bodies that body threads could take now threads to run them; on a
  // tick, waiting bodies also wake the parked core threads, for the bodies of groups without
  // room. True when it wants another round at once, for more threads.
  bool serveWaitingBodies(bool tick) noexcept;
  // The monitor's, on a tick: queued work wakes a parked worker, or, while no thread finished
  // anything (`progress`), adds step threads, whether or not some thread is free (a free one
  // would have taken the work).
  void unstickQueuedWork(bool progress) noexcept;

 private:
  void startCoreThreads() noexcept;
  bool startWorker(Worker& worker) noexcept;
  void run(Worker& self);
  void runOnCore(Worker& self, WorkItem* item) noexcept;
  WorkItem* popOwn(Worker& self, BodyGroup*& counted) noexcept;
  WorkItem* search(Worker& self, int rounds) noexcept;
  void inject(WorkItem* first, WorkItem* last) noexcept;
  WorkItem* takeGlobal(Worker& self) noexcept;
  WorkItem* steal(Worker& self) noexcept;
  [[nodiscard]] std::size_t queuedWork() noexcept;
  WorkerSleep::ParkResult park(Worker& self);
  bool setBodyAside(WorkItem* item) noexcept;
  void noteWaitingBodies() noexcept;
  void sortOut(WorkList& items) noexcept;
  void spawnStepThreads(std::size_t count) noexcept;

  const unsigned processors_;
  unsigned coreThreads_ = 0;      // set by the constructor, before the monitor starts its work
  const std::size_t stepSlots_;   // slots [coreThreads_, stepSlots_) are the step threads'
  const std::size_t maxBodies_;   // bound on one group's bodies running at once
  const std::size_t totalSlots_;  // slots [stepSlots_, totalSlots_) are the body threads'
  const std::unique_ptr<Worker[]> workers_;
  // Whether a group with a bound of its own was ever made; written once, read on every item a
  // core thread runs. A relaxed read suffices: a body of such a group reaches a core thread
  // through the queues, after the group was made, so the thread sees the write.
  std::atomic<bool> boundedGroups_{false};
  // workers_[0, slotCount_) have ever been used by core and step threads (never beyond
  // stepSlots_): the ones that steal and the monitor's tick look at.
  std::atomic<std::size_t> slotCount_{0};

  // The shared queue: a stack of items from outside the pool, newest first, linked through
  // nextWork (see the class comment).
  alignas(64) std::atomic<WorkItem*> injected_{nullptr};

  alignas(64) std::atomic<std::size_t> alive_{0};  // core and step threads
  WorkerSleep sleep_;
  PoolMonitor monitor_;
  WaitingBodies waiting_;
  BodyThreads bodyThreads_;
};

}  // namespace Concurrency::internal
