#include "concurrency/internal/thread_pool.h"

// The work-stealing core of the pool: its threads' loop, the queues, submission and theft, and
// the scheduler's entry points over the process's pool.

#include <algorithm>
#include <system_error>
#include <thread>

#include "concurrency/internal/process_service.h"
#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/internal/block_cache.h"
#include "threadmanager/concurrency/internal/platform.h"

namespace Concurrency::internal {
namespace {

using namespace std::chrono_literals;

// How long a thread added for a saturated pool stays parked before it ends.
constexpr auto kExtraThreadIdleLimit = 2s;
// Search rounds a worker makes before it parks, and the wait on the processor between two
// rounds. Spin, do not yield: on a machine whose processors are all taken, a yield hands the
// processor to a competing thread for the rest of its time slice while the worker still counts
// as searching, so a submission wakes no parked worker and waits for the yielder to come back.
// The spin is short because spinning searchers take the shared stack a few items at a time,
// each take contending with the submitter.
constexpr int kSearchRounds = 3;
constexpr auto kSearchPause = 2us;
// Consecutive runs of the worker's own latest item before it turns to its queue, so a chain
// of continuations cannot starve the items queued behind it.
constexpr unsigned kMaxNextStreak = 32;
// Threads the monitor adds in one tick when the pool is stuck.
constexpr std::size_t kMaxSpawnPerTick = 4;
// Threads the monitor adds at once for waiting bodies; more wait for its next round, which
// follows at once, so that the lock parked body threads need is never held for long.
constexpr std::size_t kMaxBodySpawnPerRound = 16;
// The bound on threads that run steps (the core threads and the step threads): 16 per core
// thread, but never fewer than kMinThreadBound. Threads beyond the core ones exist only while
// the pool is stuck, and retire once idle.
constexpr std::size_t kMinThreadBound = 256;
constexpr std::size_t kMaxThreadBound = 1024;
// The bound on one group's bodies is the step bound less this many, or less the processors
// if they are more, so that the bodies of one group never outnumber what the steps that end
// them (a timeout's chain) can be given.
constexpr std::size_t kMinStepThreads = 16;
// Groups whose bodies the pool can give a whole share of threads of their own at once; a
// further group still has the core threads and the share that groups leave free.
constexpr std::size_t kGroupsServedAtOnce = 4;
// A worker looks at the shared queue before its own work once in this many items, so that work
// from outside the pool (a new task, a timer's delivery) gets its turn even when every worker
// always has work of its own, such as a chain of continuations that never runs out. Prime, so
// that it does not fall into step with a pattern in the work.
constexpr std::uint32_t kSharedQueueInterval = 61;

constinit thread_local Worker* tlsWorker = nullptr;
constinit thread_local ThreadPool* tlsPool = nullptr;

}  // namespace

ThreadPool::ThreadPool()
    : processors_(std::max(2u, usableProcessors())),
      stepSlots_(
          std::clamp<std::size_t>(16 * std::size_t{processors_}, kMinThreadBound, kMaxThreadBound)),
      maxBodies_(stepSlots_ - std::max<std::size_t>(processors_, kMinStepThreads)),
      totalSlots_(stepSlots_ + kGroupsServedAtOnce * maxBodies_),
      workers_(new Worker[totalSlots_]),
      sleep_(monitor_),
      monitor_(*this),
      bodyThreads_(*this, waiting_, &workers_[stepSlots_], totalSlots_ - stepSlots_,
                   kExtraThreadIdleLimit) {
  for (std::size_t i = stepSlots_; i < totalSlots_; ++i) workers_[i].bodiesOnly = true;
  // Joined, not detached, until the pool is sure to exist: it may not outlive a constructor
  // that throws. It waits for begin() before it looks at anything.
  std::thread monitorThread([this] { monitor_.run(); });
  startCoreThreads();
  // Body threads one group may hold: its bound less the core threads, which also run its bodies.
  waiting_.setOwnShare(
      std::max<std::size_t>(1, maxBodies_ - std::min<std::size_t>(maxBodies_, coreThreads_)));
  if (coreThreads_ == 0) {
    monitor_.begin(false);
    monitorThread.join();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the thread pool cannot create any thread");
  }
  monitor_.begin(true);
  monitorThread.detach();
}

// From a body thread an item goes to the shared queue: a body thread runs no step, and takes
// bodies from the waiting FIFOs only.
void ThreadPool::submit(WorkItem* item) noexcept {
  Worker* self = tlsPool == this ? tlsWorker : nullptr;
  if (self != nullptr && !self->bodiesOnly) {
    // Only the owner fills its slot, so an empty slot stays empty until this store, and the
    // store needs no read-modify-write: one full barrier less per continuation. A full slot
    // may be emptied by the monitor at any time, hence the exchange then.
    if (self->next.load(std::memory_order_relaxed) == nullptr) {
      self->next.store(item, std::memory_order_release);
      return;  // the submitting worker runs it next; no one to wake
    }
    WorkItem* displaced = self->next.exchange(item, std::memory_order_acq_rel);
    if (displaced == nullptr) return;
    const Base::MutexLock lock(self->mutex);
    self->queue.pushBack(displaced);
  } else {
    // A body of a group that comes first goes straight to its group's queue, from which a
    // body thread (woken, or made at once) takes it, rather than wait behind the bodies that
    // hold every core thread until one of them ends or the monitor's tick.
    if (item->isBody() && waiting_.groupOf(item)->first && setBodyAside(item)) return;
    inject(item, item);
  }
  sleep_.notify();
}

// A chain of `count` items linked newest to oldest (see scheduleBatch). From a worker it goes to
// the back of the worker's queue, where others steal from; from outside, onto the shared stack.
void ThreadPool::submitBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
  Worker* self = tlsPool == this ? tlsWorker : nullptr;
  if (self != nullptr && !self->bodiesOnly) {
    WorkList batch = WorkList::fromStack(newest, oldest);
    const Base::MutexLock lock(self->mutex);
    self->queue.splice(batch);
  } else {
    inject(newest, oldest);
  }
  sleep_.notifyBatch(count);
}

PoolStats ThreadPool::stats() const noexcept {
  return {alive_.load(std::memory_order_relaxed) + bodyThreads_.alive(),
          coreThreads_,
          totalSlots_,
          maxBodies_,
          waiting_.count() + waiting_.heldCount(),
          bodyThreads_.alive(),
          stepSlots_};
}

void ThreadPool::adopt(Worker& self) noexcept {
  tlsWorker = &self;
  tlsPool = this;
}

// Starts one core thread per processor in the lowest slots, up to the first that cannot be made;
// coreThreads_ says how many. The threads that run already look only at the slots up to their
// own, which slotCount_ publishes before each start.
void ThreadPool::startCoreThreads() noexcept {
  for (unsigned i = 0; i < processors_; ++i) {
    Worker& worker = workers_[i];
    worker.core = true;
    worker.runsBodies = true;
    slotCount_.store(i + 1, std::memory_order_release);
    if (!startWorker(worker)) {
      worker.core = false;
      worker.runsBodies = false;
      slotCount_.store(i, std::memory_order_release);
      return;
    }
    coreThreads_ = i + 1;
  }
}

// Starts a core or step thread in the slot; false if the system refuses one.
bool ThreadPool::startWorker(Worker& worker) noexcept {
  return worker.start(alive_, [this, &worker] { run(worker); });
}

void ThreadPool::run(Worker& self) {
  adopt(self);
  self.rng = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&self) >> 6) | 1u;
  bool searching = false;  // whether this thread counts as searching (WorkerSleep)
  for (;;) {
    BodyGroup* counted = nullptr;  // the group that counts the item as its running body
    WorkItem* item = popOwn(self, counted);
    if (item == nullptr) {
      if (!searching) searching = sleep_.beginSearch(alive_.load(std::memory_order_relaxed));
      item = search(self, searching ? kSearchRounds : 1);
    }
    if (item != nullptr) {
      // The last searcher to find work wakes another, so parallelism ramps up with the
      // amount of queued work without every submission paying for a wake.
      if (searching) {
        searching = false;
        if (sleep_.endSearch()) sleep_.notify();
      }
      if (counted != nullptr) {
        self.execute(item);
        waiting_.endCounted(counted);
      } else if (self.runsBodies && !boundedGroups_.load(std::memory_order_relaxed)) {
        self.execute(item);
      } else if (self.runsBodies) {
        runOnCore(self, item);
      } else if (!item->isBody() || !setBodyAside(item)) {
        self.execute(item);
      }
      continue;
    }
    if (searching) {
      searching = false;
      static_cast<void>(sleep_.endSearch());
    }
    trimFreeBlocks();  // so that no block of ended work waits while this thread sleeps
    const WorkerSleep::ParkResult parked = park(self);
    if (parked == WorkerSleep::ParkResult::retire) return;
    searching = parked == WorkerSleep::ParkResult::woken;  // the waker counted us as searching
  }
}

// A core thread runs any item, but a body of a group with a bound of its own only with a place
// in its group (WaitingBodies::claim); a group at its bound gets the body among its waiting ones.
// The run loop calls it only once such a group exists: until then no core thread looks at the
// group of the items it runs, which costs a call on the way of every continuation.
void ThreadPool::runOnCore(Worker& self, WorkItem* item) noexcept {
  BodyGroup* group = item->bodyGroup();
  if (group == nullptr || group->bound == 0) {
    self.execute(item);
    return;
  }
  switch (waiting_.claim(item, group)) {
    case WaitingBodies::Claim::step:
      self.execute(item);
      return;
    case WaitingBodies::Claim::counted:
      self.execute(item);
      waiting_.endCounted(group);
      return;
    case WaitingBodies::Claim::waits:
      return;
  }
}

WorkItem* ThreadPool::popOwn(Worker& self, BodyGroup*& counted) noexcept {
  if (++self.picks == kSharedQueueInterval) {
    self.picks = 0;
    if (WorkItem* item = takeGlobal(self)) return item;
  }
  if (self.nextStreak < kMaxNextStreak && self.next.load(std::memory_order_relaxed) != nullptr) {
    if (WorkItem* item = self.next.exchange(nullptr, std::memory_order_acquire)) {
      ++self.nextStreak;
      return item;
    }
  }
  self.nextStreak = 0;
  // Waiting bodies were queued before anything on the own queue, and only body threads may
  // take them. The count is read on every pick, but written only while bodies wait.
  if (self.runsBodies && waiting_.count() != 0) {
    if (WorkItem* item = waiting_.takeAny(counted)) return item;
  }
  {
    const Base::MutexLock lock(self.mutex);
    if (WorkItem* item = self.queue.popFront()) return item;
  }
  return self.next.exchange(nullptr, std::memory_order_acquire);
}

WorkItem* ThreadPool::search(Worker& self, int rounds) noexcept {
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) spinFor(kSearchPause);
    if (WorkItem* item = takeGlobal(self)) return item;
    if (WorkItem* item = steal(self)) return item;
  }
  return nullptr;
}

// Pushes the chain first..last, linked through nextWork from the newest item (first) to the
// oldest (last), onto the shared stack. seq_cst: see WorkerSleep on waking.
void ThreadPool::inject(WorkItem* first, WorkItem* last) noexcept {
  WorkItem* head = injected_.load(std::memory_order_relaxed);
  do {
    last->nextWork = head;
  } while (!injected_.compare_exchange_weak(head, first, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
}

// Takes the whole shared stack: its oldest item to run, the rest, in submission order, to the
// back of the own queue. The acquire pairs with the pushes, so the items' contents are seen.
WorkItem* ThreadPool::takeGlobal(Worker& self) noexcept {
  if (injected_.load(std::memory_order_relaxed) == nullptr) return nullptr;
  WorkItem* stack = injected_.exchange(nullptr, std::memory_order_acquire);
  if (stack == nullptr) return nullptr;
  WorkList batch = WorkList::fromStack(stack);
  WorkItem* item = batch.popFront();
  if (!batch.empty()) {
    const Base::MutexLock lock(self.mutex);
    self.queue.splice(batch);
  }
  return item;
}

// Takes half of another worker's queue, starting the scan at a random worker so that thieves
// spread over their victims. Never holds two queue mutexes at once.
WorkItem* ThreadPool::steal(Worker& self) noexcept {
  const std::size_t slots = slotCount_.load(std::memory_order_acquire);
  self.rng ^= self.rng << 13;
  self.rng ^= self.rng >> 17;
  self.rng ^= self.rng << 5;
  const std::size_t start = self.rng % slots;
  for (std::size_t i = 0; i < slots; ++i) {
    Worker& victim = workers_[(start + i) % slots];
    if (&victim == &self) continue;
    WorkList taken;
    {
      const Base::MutexLock lock(victim.mutex);
      const std::size_t size = victim.queue.size();
      if (size == 0) continue;
      victim.queue.spliceFront((size + 1) / 2, taken);
    }
    WorkItem* item = taken.popFront();
    if (!taken.empty()) {
      const Base::MutexLock lock(self.mutex);
      self.queue.splice(taken);
    }
    return item;
  }
  return nullptr;
}

// Whether any worker could pick up queued work: the shared stack (counted as one item, its
// length is not known) or a worker's queue. Takes the queue mutexes one at a time. The seq_cst
// load of the stack is the parker's last look (see WorkerSleep).
std::size_t ThreadPool::queuedWork() noexcept {
  std::size_t count = injected_.load(std::memory_order_seq_cst) != nullptr ? 1 : 0;
  const std::size_t slots = slotCount_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < slots; ++i) {
    const Base::MutexLock lock(workers_[i].mutex);
    count += workers_[i].queue.size();
  }
  return count;
}

// A core thread counts waiting bodies as work too; their count is written before the step
// thread that set a body aside takes WorkerSleep's lock to wake core threads, so either this
// look sees the body or that one sees this thread.
WorkerSleep::ParkResult ThreadPool::park(Worker& self) {
  return sleep_.park(
      self.core, self.runsBodies, kExtraThreadIdleLimit,
      [this, &self] {
        return queuedWork() != 0 || (self.runsBodies && waiting_.countForLastLook() != 0);
      },
      [this, &self] {
        alive_.fetch_sub(1, std::memory_order_relaxed);
        self.alive.store(false, std::memory_order_release);
      });
}

// On a step thread, for an item that was a body a moment ago: sets it aside if it still is one
// (WaitingBodies::setAside), and says whether it did.
bool ThreadPool::setBodyAside(WorkItem* item) noexcept {
  if (!waiting_.setAside(item)) return false;
  noteWaitingBodies();
  return true;
}

// A body was set aside: a parked body thread takes it, or else a parked core thread, and the
// monitor adds a body thread at once if neither is there. A core thread that parked before the
// body arrived would not look again by itself, and a wake cannot choose a core thread over a
// step thread, so every parked thread is woken then; body threads, which linger as long as step
// threads do, make that rare. A body thread woken for a group without room parks again, and the
// monitor's tick wakes the core threads for such a body.
void ThreadPool::noteWaitingBodies() noexcept {
  if (!bodyThreads_.notifyOne()) sleep_.wakeBodyRunners();
  monitor_.poke();
}

// Sends the bodies of `items` (oldest first) to their FIFOs, so that they need no step thread
// to get there, and the rest to the shared stack, relinked newest first as the stack holds
// them, so that takers run them in order.
void ThreadPool::sortOut(WorkList& items) noexcept {
  WorkList steps;
  const bool setAside = waiting_.sortOut(items, steps);
  if (!steps.empty()) inject(steps.front(), steps.back());
  if (setAside) noteWaitingBodies();
}

bool ThreadPool::allAsleep() noexcept {
  return sleep_.allAsleep(alive_.load(std::memory_order_relaxed));
}

bool ThreadPool::rescueStuckWork() noexcept {
  bool progress = false;
  const std::size_t slots = slotCount_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < slots; ++i) {
    Worker& worker = workers_[i];
    const std::uint64_t completed = worker.completed.load(std::memory_order_relaxed);
    const bool stuck =
        completed == worker.monitorSeen && worker.busy.load(std::memory_order_relaxed);
    progress = progress || completed != worker.monitorSeen;
    worker.monitorSeen = completed;
    if (!stuck) continue;
    WorkList rescued;
    {
      const Base::MutexLock workerLock(worker.mutex);
      rescued.splice(worker.queue);
    }
    if (WorkItem* item = worker.next.exchange(nullptr, std::memory_order_acquire)) {
      rescued.pushBack(item);
    }
    if (!rescued.empty()) sortOut(rescued);
  }
  return progress;
}

void ThreadPool::setAsideSharedBodies() noexcept {
  if (injected_.load(std::memory_order_relaxed) == nullptr) return;
  WorkList items = WorkList::fromStack(injected_.exchange(nullptr, std::memory_order_acquire));
  sortOut(items);
}

void ThreadPool::releaseCancelledBodies() noexcept {
  WorkList released;  // newest first, as the shared stack holds them
  waiting_.releaseCancelled(released);
  if (!released.empty()) inject(released.front(), released.back());
}

bool ThreadPool::serveWaitingBodies(bool tick) noexcept {
  const std::size_t forBodyThreads = waiting_.forBodyThreads();
  if (tick && waiting_.count() != 0) sleep_.wakeBodyRunners();
  return bodyThreads_.serve(forBodyThreads, kMaxBodySpawnPerRound);
}

void ThreadPool::unstickQueuedWork(bool progress) noexcept {
  const std::size_t queued = queuedWork();
  if (queued == 0) return;
  if (sleep_.wake(1) == 0 && !progress) spawnStepThreads(std::min(queued, kMaxSpawnPerTick));
}

// Starts up to `count` step threads in the lowest free step slots. A thread the system refuses
// leaves the pool as it is, to try again on a later tick.
void ThreadPool::spawnStepThreads(std::size_t count) noexcept {
  for (std::size_t i = coreThreads_; i < stepSlots_ && count > 0; ++i) {
    if (workers_[i].alive.load(std::memory_order_acquire)) continue;
    if (i >= slotCount_.load(std::memory_order_relaxed)) {
      slotCount_.store(i + 1, std::memory_order_release);
    }
    if (!startWorker(workers_[i])) return;
    --count;
  }
}

namespace {

// The pool of the process. A forked child makes its own on first use: the parent's has no
// thread in it, and may have been mid-change under its locks.
using DefaultPool = ProcessService<ThreadPool>;
[[maybe_unused]] const bool poolForkHandlers = DefaultPool::watchForks();

}  // namespace

void schedule(WorkItem* item) noexcept { DefaultPool::get().submit(item); }

void scheduleBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
  DefaultPool::get().submitBatch(newest, oldest, count);
}

PoolStats poolStats() noexcept { return DefaultPool::get().stats(); }

void noteBoundedGroup() { DefaultPool::get().noteBoundedGroup(); }

void requireScheduler() { static_cast<void>(DefaultPool::get()); }

}  // namespace Concurrency::internal
