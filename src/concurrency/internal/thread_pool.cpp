#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/internal/block_cache.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/process_service.h"
#include "threadmanager/concurrency/internal/scheduler.h"

namespace Concurrency::internal {
namespace {

using namespace std::chrono_literals;

// How often the monitor looks for a pool that makes no progress.
constexpr auto kMonitorTick = 10ms;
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
// follows at once, so that the lock parked threads need is never held for long.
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

// The pool's queues: FIFOs linked through the items themselves. Not synchronised: every list
// lives under some mutex or belongs to one thread.
using WorkList = IntrusiveList<WorkItem, &WorkItem::nextWork>;
// The groups that have bodies waiting, in turn.
using GroupList = IntrusiveList<BodyGroup, &BodyGroup::nextWaitingGroup>;

struct alignas(64) Worker {
  Base::Mutex mutex;
  WorkList queue TM_GUARDED_BY(mutex);  // only the owner pushes, anyone may steal
  // The latest item this worker's own thread submitted: run next, while it is hot in cache,
  // and never stolen, so a chain of continuations stays on one thread. The monitor moves it
  // to the shared queue when the owner is stuck in a long item.
  std::atomic<WorkItem*> next{nullptr};
  std::atomic<std::uint64_t> completed{0};  // items run; written by the owner only
  std::atomic<bool> busy{false};            // inside an item; written by the owner only
  std::atomic<bool> alive{false};
  bool core = false;              // set before the thread starts
  bool runsBodies = false;        // set before the thread starts: the core threads only
  bool bodiesOnly = false;        // fixed: a thread of this slot runs waiting bodies only
  std::uint64_t monitorSeen = 0;  // monitor only: completed at its previous tick
  unsigned nextStreak = 0;        // owner only
  std::uint32_t picks = 0;        // owner only: items taken, for the look at the shared queue
  std::uint32_t rng = 0;          // owner only
};

// Cancellations requested so far, by any source: the monitor looks through the waiting bodies
// only after one (see ThreadPool). Part of the scheduler's state, like the pool.
constinit std::atomic<std::uint64_t> cancellationCount{0};

// How workers that find no work sleep, and how submitters wake them, without a submission
// paying for a wake while some worker is already looking for work. The monitor, which has
// nothing to watch while every worker sleeps, sleeps with them (parkMonitor) until any wake.
//
// A worker that finds nothing parks in three steps: prepare() counts it idle, then it looks at
// the queues a last time with the lock held, and then either cancel()s, having found work, or
// commit()s to sleep until woken. A submitter, having pushed its work, calls notify(), which
// wakes a parked worker only when no worker is searching (a searcher will find the work) and
// some worker is idle. A woken worker counts as searching from the wake on: the waker counts
// it, so that a burst of submissions wakes one worker, not one each. A searcher that finds work
// hands the search on (endSearch() says when it was the last), so that parallelism ramps up
// with the queued work.
//
// Memory ordering. The idle count is incremented (seq_cst) before the last look, so a
// submission either is seen by that look or sees the worker idle. For a worker's own queue the
// queue's mutex orders the two sides. For the pool's shared stack it is the single total order
// of seq_cst operations: the parker increments the idle count and then loads the stack's head,
// the submitter pushes with a seq_cst compare-exchange and then loads the idle count; whichever
// of the two comes first in that order is seen by the other's load. Wakes are tokens, handed
// out under the lock to at most as many workers as are idle and unwoken, so a wake given before
// the sleeper waits is not lost. The few races this leaves (a wake skipped because a searcher
// was about to park) are caught by the monitor's tick.
class WorkerSleep {
  // First, next to the pool's counts of live threads, which the same paths read.
  std::atomic<std::size_t> idle_{0};       // parked or parking workers; changed under mutex
  std::atomic<std::size_t> searching_{0};  // workers looking for work without having parked

 public:
  // The lock of the protocol, which the pool also keeps its monitor's state and its body
  // threads' counts under, so that one look under it sees them all.
  Base::Mutex mutex;
  // The monitor waits on it: for the pool to start, for its tick, and in parkMonitor().
  std::condition_variable monitorCv;

  [[nodiscard]] std::size_t idle() const noexcept { return idle_.load(std::memory_order_relaxed); }

  // Counts the caller as searching unless half of the `alive` workers already are; says whether
  // it did.
  [[nodiscard]] bool beginSearch(std::size_t alive) noexcept {
    if (2 * searching_.load(std::memory_order_relaxed) >= alive) return false;
    searching_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }

  // The caller, counted as searching, has stopped; true when it was the last searcher, which
  // then calls notify() for the work it leaves queued behind the item it found.
  bool endSearch() noexcept { return searching_.fetch_sub(1, std::memory_order_seq_cst) == 1; }

  // After a submission of one item: wakes a parked worker unless one is searching already.
  void notify() noexcept { notifyBatch(1); }

  // After a submission of `count` items: wakes as many parked workers as there are items beyond
  // the workers searching, all at once. Waking them one from the next, as a single submission
  // does, makes the last item of a batch wait for a chain of wakes, each of which can take
  // long on a loaded or virtual machine, where a processor idle for a while is slow to come
  // back.
  void notifyBatch(std::size_t count) noexcept TM_EXCLUDES(mutex) {
    const std::size_t searching = searching_.load(std::memory_order_seq_cst);
    if (searching >= count) return;
    if (idle_.load(std::memory_order_seq_cst) == 0) return;
    const Base::MutexLock lock(mutex);
    wake(count - searching);
  }

  // Wakes up to `count` parked workers that have no wake yet, and the monitor if it is parked;
  // says how many workers it woke. Each counts as searching from now on.
  std::size_t wake(std::size_t count) noexcept TM_REQUIRES(mutex) {
    rouseMonitor();
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    if (idle <= wakeTokens_) return 0;
    const std::size_t woken = std::min(count, idle - wakeTokens_);
    wakeTokens_ += woken;
    searching_.fetch_add(woken, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < woken; ++i) workerCv_.notify_one();
    return woken;
  }

  // The first step of parking: the caller counts as idle before its last look at the queues.
  // `runsBodies`: the caller takes waiting bodies too (a core thread).
  void prepare(bool runsBodies) noexcept TM_REQUIRES(mutex) {
    idle_.fetch_add(1, std::memory_order_seq_cst);
    if (runsBodies) ++idleBodyRunners_;
  }

  // The last look found work: the caller is no longer idle.
  void cancel(bool runsBodies) noexcept TM_REQUIRES(mutex) {
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (runsBodies) --idleBodyRunners_;
  }

  // The last look found nothing: sleeps until a wake, or for a thread that may retire (not
  // `core`), until `idleLimit` passes without one. True when woken: the caller counts as
  // searching. False when the limit passed: the caller is no longer idle, and retires. Either
  // way the caller holds the lock again, through `lock`.
  bool commit(Base::MutexLock& lock, bool core, bool runsBodies, std::chrono::nanoseconds idleLimit)
      TM_REQUIRES(mutex) {
    for (;;) {
      if (wakeTokens_ > 0) {
        --wakeTokens_;
        cancel(runsBodies);
        return true;
      }
      if (core) {
        workerCv_.wait(lock.native());
      } else if (workerCv_.wait_for(lock.native(), idleLimit) == std::cv_status::timeout &&
                 wakeTokens_ == 0) {
        cancel(runsBodies);
        return false;
      }
    }
  }

  // Whether every one of the `alive` workers sleeps with no wake on its way, so that the
  // monitor may sleep too. A worker that holds a wake token still counts as idle until it runs,
  // which on a loaded machine can be after a whole tick; the monitor parking then would leave
  // the work it is about to take (a body, say, that blocks with a step in its slot) without a
  // monitor until the next wake.
  [[nodiscard]] bool allAsleep(std::size_t alive) const noexcept TM_REQUIRES(mutex) {
    return idle_.load(std::memory_order_relaxed) == alive && wakeTokens_ == 0;
  }

  // Parked threads that take waiting bodies (core threads).
  [[nodiscard]] std::size_t idleBodyRunners() const noexcept TM_REQUIRES(mutex) {
    return idleBodyRunners_;
  }

  // For the monitor: sleeps until the next wake, or rouseMonitor().
  void parkMonitor(Base::MutexLock& lock) TM_REQUIRES(mutex) {
    monitorParked_ = true;
    while (monitorParked_) monitorCv.wait(lock.native());
  }

  // Ends parkMonitor(), if the monitor is parked.
  void rouseMonitor() noexcept TM_REQUIRES(mutex) {
    if (monitorParked_) {
      monitorParked_ = false;
      monitorCv.notify_one();
    }
  }

  // Ends parkMonitor(), or else the monitor's wait for its tick.
  void pokeMonitor() noexcept TM_REQUIRES(mutex) {
    monitorParked_ = false;
    monitorCv.notify_one();
  }

 private:
  std::condition_variable workerCv_;
  std::size_t wakeTokens_ TM_GUARDED_BY(mutex) = 0;
  bool monitorParked_ TM_GUARDED_BY(mutex) = false;
  std::size_t idleBodyRunners_ TM_GUARDED_BY(mutex) = 0;  // core threads parked
};

class ThreadPool;
constinit thread_local Worker* tlsWorker = nullptr;
constinit thread_local ThreadPool* tlsPool = nullptr;

// The layer's scheduler: a fixed set of core threads, one per usable processor, plus threads
// that a monitor adds while queued work makes no progress (every thread blocked in a long
// body) and that retire again once idle. Each worker has its own queue; submissions from
// outside go to a shared queue, from which workers take everything at once, and idle workers
// steal half of a busy one's queue.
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
// are stuck and which never run a body; and the body threads, which the monitor starts for
// waiting bodies and which run nothing else. A step thread that comes to a body (from its queue,
// a theft, the shared stack), and the monitor when it moves a stuck thread's work, set it aside
// on the FIFO of its group (WorkItem::bodyGroup). The core threads take waiting bodies of any
// group, before their own queue; a body thread takes those of a group that holds fewer body
// threads than its share (ownShare_), the groups taking turns. So steps always have the step
// threads, however many bodies block; bodies always have the body threads, however many steps
// block; and the bodies of one group, blocked or not, hold at most its share of the body
// threads, so that the bodies of another group never wait behind them. A waiting body whose
// token gets cancelled would end unrun, which is a step: the monitor moves it back to the
// shared queue on its next tick after a cancellation, where any thread ends it.
//
// Threads that cannot be made: the pool runs with the core threads it could start, and throws
// from its constructor only when it could start none (or no monitor); a thread the monitor
// cannot add is tried again on a later tick, and the work waits for the threads there are.
//
// The pool is created on first use and never destroyed, so that work still running when the
// process exits never meets a destroyed pool.
class ThreadPool {
 public:
  ThreadPool()
      : processors_(std::max(2u, usableProcessors())),
        stepSlots_(std::clamp<std::size_t>(16 * std::size_t{processors_}, kMinThreadBound,
                                           kMaxThreadBound)),
        maxBodies_(stepSlots_ - std::max<std::size_t>(processors_, kMinStepThreads)),
        totalSlots_(stepSlots_ + kGroupsServedAtOnce * maxBodies_),
        workers_(new Worker[totalSlots_]) {
    for (std::size_t i = stepSlots_; i < totalSlots_; ++i) workers_[i].bodiesOnly = true;
    // Joined, not detached, until the pool is sure to exist: it may not outlive a constructor
    // that throws. It waits for started_ or abandoned_ before it looks at anything.
    std::thread monitorThread([this] { monitor(); });
    startCoreThreads();
    ownShare_ =
        std::max<std::size_t>(1, maxBodies_ - std::min<std::size_t>(maxBodies_, coreThreads_));
    if (coreThreads_ == 0) {
      {
        const Base::MutexLock lock(sleep_.mutex);
        abandoned_ = true;
      }
      sleep_.monitorCv.notify_all();
      monitorThread.join();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "the thread pool cannot create any thread");
    }
    {
      const Base::MutexLock lock(sleep_.mutex);
      started_ = true;
    }
    sleep_.monitorCv.notify_all();
    monitorThread.detach();
  }

  // From a body thread an item goes to the shared queue: a body thread runs no step, and takes
  // bodies from the waiting FIFOs only.
  void submit(WorkItem* item) noexcept {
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
      if (item->isBody() && groupOf(item)->first && setBodyAside(item)) return;
      inject(item, item);
    }
    sleep_.notify();
  }

  // A chain of `count` items linked newest to oldest (see scheduleBatch). From a worker it goes
  // to the back of the worker's queue, where others steal from; from outside, onto the shared
  // stack.
  void submitBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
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

  [[nodiscard]] PoolStats stats() const noexcept {
    return {alive_.load(std::memory_order_relaxed) + bodyAlive_.load(std::memory_order_relaxed),
            coreThreads_,
            totalSlots_,
            maxBodies_,
            waitingBodyCount_.load(std::memory_order_relaxed),
            bodyAlive_.load(std::memory_order_relaxed),
            stepSlots_};
  }

 private:
  enum class ParkResult { found, woken, retire };

  // Starts one core thread per processor in the lowest slots, up to the first that cannot be
  // made; coreThreads_ says how many. The threads that run already look only at the slots up to
  // their own, which slotCount_ publishes before each start.
  void startCoreThreads() noexcept {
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

  // Starts the slot's thread; false if the system refuses one (or the memory for it).
  bool startWorker(Worker& worker) noexcept {
    std::atomic<std::size_t>& alive = worker.bodiesOnly ? bodyAlive_ : alive_;
    worker.alive.store(true, std::memory_order_relaxed);
    alive.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([this, &worker] {
        if (worker.bodiesOnly) {
          runBodies(worker);
        } else {
          run(worker);
        }
      }).detach();
    } catch (...) {
      worker.alive.store(false, std::memory_order_relaxed);
      alive.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  void run(Worker& self) {
    tlsWorker = &self;
    tlsPool = this;
    self.rng = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&self) >> 6) | 1u;
    bool searching = false;  // whether this thread counts as searching (WorkerSleep)
    for (;;) {
      WorkItem* item = popOwn(self);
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
        if (self.runsBodies || !item->isBody() || !setBodyAside(item)) execute(self, item);
        continue;
      }
      if (searching) {
        searching = false;
        static_cast<void>(sleep_.endSearch());
      }
      trimFreeBlocks();  // so that no block of ended work waits while this thread sleeps
      const ParkResult parked = park(self);
      if (parked == ParkResult::retire) return;
      searching = parked == ParkResult::woken;  // the waker counted us as searching
    }
  }

  void execute(Worker& self, WorkItem* item) noexcept {
    self.busy.store(true, std::memory_order_relaxed);
    item->execute();
    self.completed.store(self.completed.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    self.busy.store(false, std::memory_order_relaxed);
  }

  WorkItem* popOwn(Worker& self) noexcept {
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
    if (self.runsBodies && waitingBodyCount_.load(std::memory_order_relaxed) != 0) {
      if (WorkItem* item = takeWaitingBody()) return item;
    }
    {
      const Base::MutexLock lock(self.mutex);
      if (WorkItem* item = self.queue.popFront()) return item;
    }
    return self.next.exchange(nullptr, std::memory_order_acquire);
  }

  // On a step thread, for an item that was a body a moment ago: sets it aside if it still is
  // one, and says whether it did. The test is made again under waitingMutex_, like the monitor's
  // sweep after a cancellation, so a body whose token is cancelled is either seen cancelled here
  // (and run, which ends it) or set aside before that sweep, which then sees it.
  bool setBodyAside(WorkItem* item) noexcept {
    {
      const Base::MutexLock lock(waitingMutex_);
      if (!item->isBody()) return false;
      pushWaitingLocked(item);
    }
    const Base::MutexLock lock(sleep_.mutex);
    noteWaitingBodiesLocked();
    return true;
  }

  // A body was set aside: a parked body thread takes it, or else a parked core thread, and the
  // monitor adds a body thread at once if neither is there. A core thread that parked before
  // the body arrived would not look again by itself, and a wake cannot choose a core thread
  // over a step thread, so every parked thread is woken then; body threads, which linger as
  // long as step threads do, make that rare. A body thread woken for a group without room parks
  // again, and the monitor's tick wakes the core threads for such a body.
  void noteWaitingBodiesLocked() noexcept TM_REQUIRES(sleep_.mutex) {
    if (bodyIdle_ > 0) {
      bodyCv_.notify_one();
    } else if (sleep_.idleBodyRunners() > 0) {
      sleep_.wake(sleep_.idle());
    }
    bodyPoke_ = true;
    sleep_.pokeMonitor();
  }

  [[nodiscard]] BodyGroup* groupOf(const WorkItem* item) noexcept {
    BodyGroup* group = item->bodyGroup();
    return group != nullptr ? group : &defaultGroup_;
  }

  // Appends the body to its group's FIFO, and the group to the list of groups with waiting
  // bodies if it is not in it.
  void pushWaitingLocked(WorkItem* item) noexcept TM_REQUIRES(waitingMutex_) {
    BodyGroup* group = groupOf(item);
    group->waiting.pushBack(item);
    if (!group->listed) appendGroupLocked(group);
    waitingBodyCount_.store(waitingBodyCount_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_seq_cst);
  }

  // Takes `group`, which follows `previous` (null: the first), out of the list of groups with
  // waiting bodies.
  void unlinkGroupLocked(BodyGroup* group, BodyGroup* previous) noexcept
      TM_REQUIRES(waitingMutex_) {
    groups_.erase(group, previous);
    group->listed = false;
  }

  // A group that comes first goes to the front, so that every thread that takes waiting bodies
  // finds its bodies before the other groups'.
  void appendGroupLocked(BodyGroup* group) noexcept TM_REQUIRES(waitingMutex_) {
    group->listed = true;
    if (group->first) {
      groups_.pushFront(group);
    } else {
      groups_.pushBack(group);
    }
  }

  // Takes the oldest waiting body of `group`, which follows `previous` in the list of groups
  // (null: it is the first), and sends the group to the back of the list, so that groups take
  // turns.
  WorkItem* popWaitingLocked(BodyGroup* group, BodyGroup* previous) noexcept
      TM_REQUIRES(waitingMutex_) {
    WorkItem* item = group->waiting.popFront();
    unlinkGroupLocked(group, previous);
    if (!group->waiting.empty()) appendGroupLocked(group);
    waitingBodyCount_.store(waitingBodyCount_.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
    return item;
  }

  // For a core thread: the oldest waiting body of the group whose turn it is.
  WorkItem* takeWaitingBody() noexcept {
    const Base::MutexLock lock(waitingMutex_);
    if (groups_.empty()) return nullptr;
    return popWaitingLocked(groups_.front(), nullptr);
  }

  // Whether a group with waiting bodies holds fewer body threads than its share: the first
  // such group, with the group before it in the list.
  [[nodiscard]] std::pair<BodyGroup*, BodyGroup*> groupWithRoomLocked() const noexcept
      TM_REQUIRES(waitingMutex_) {
    BodyGroup* previous = nullptr;
    for (BodyGroup* group = groups_.front(); group != nullptr; group = GroupList::next(group)) {
      if (group->ownThreads < ownShare_) return {group, previous};
      previous = group;
    }
    return {nullptr, nullptr};
  }

  // For a body thread: the oldest waiting body of the first group, in turn, that has room for a
  // thread of its own; counts the thread in the group and gives the caller a reference to it.
  WorkItem* takeOwnBody(BodyGroup*& taken) noexcept {
    const Base::MutexLock lock(waitingMutex_);
    const auto [group, previous] = groupWithRoomLocked();
    if (group == nullptr) return nullptr;
    ++group->ownThreads;
    group->addRef();
    taken = group;
    return popWaitingLocked(group, previous);
  }

  // Waiting bodies that body threads could take now: of each group, as many as it has room
  // for.
  [[nodiscard]] std::size_t bodiesForBodyThreads() noexcept {
    const Base::MutexLock lock(waitingMutex_);
    std::size_t count = 0;
    for (BodyGroup* group = groups_.front(); group != nullptr; group = GroupList::next(group)) {
      if (group->ownThreads < ownShare_) {
        count += std::min(group->waiting.size(), ownShare_ - group->ownThreads);
      }
    }
    return count;
  }

  // A body thread: runs waiting bodies until none has been left for it for a while. Whatever
  // the bodies submit goes to the shared queue (see submit()).
  void runBodies(Worker& self) {
    tlsWorker = &self;
    tlsPool = this;
    {
      const Base::MutexLock lock(sleep_.mutex);
      --bodyStarting_;
    }
    for (;;) {
      BodyGroup* group = nullptr;
      if (WorkItem* item = takeOwnBody(group)) {
        execute(self, item);
        {
          const Base::MutexLock lock(waitingMutex_);
          --group->ownThreads;
        }
        group->release();
        continue;
      }
      trimFreeBlocks();  // so that no block of ended work waits while this thread sleeps
      if (!parkBodyThread(self)) return;
    }
  }

  // Sleeps until a waiting body may be for this thread; false once the thread has retired,
  // after the idle limit without one. The look is made under sleep_.mutex, which anyone who
  // sets a body aside takes after doing so, to wake this thread.
  bool parkBodyThread(Worker& self) {
    Base::MutexLock lock(sleep_.mutex);
    for (;;) {
      if (hasBodyForBodyThread()) return true;
      ++bodyIdle_;
      const bool timedOut =
          bodyCv_.wait_for(lock.native(), kExtraThreadIdleLimit) == std::cv_status::timeout;
      --bodyIdle_;
      if (timedOut && !hasBodyForBodyThread()) {
        bodyAlive_.fetch_sub(1, std::memory_order_relaxed);
        self.alive.store(false, std::memory_order_release);
        return false;
      }
    }
  }

  [[nodiscard]] bool hasBodyForBodyThread() noexcept {
    const Base::MutexLock lock(waitingMutex_);
    return groupWithRoomLocked().first != nullptr;
  }

  // Called by the monitor after a cancellation: the waiting bodies that would now end unrun go
  // to the shared queue, where any thread ends them; every other waiting body keeps its place.
  // isBody() reads a token, no user code.
  void releaseCancelledBodies() noexcept {
    WorkList released;  // newest first, as the shared stack holds them
    {
      const Base::MutexLock lock(waitingMutex_);
      BodyGroup* previous = nullptr;
      for (BodyGroup* group = groups_.front(); group != nullptr;) {
        BodyGroup* const next = GroupList::next(group);
        const std::size_t releasedBefore = released.size();
        WorkList kept;
        while (WorkItem* item = group->waiting.popFront()) {
          if (item->isBody()) {
            kept.pushBack(item);
          } else {
            released.pushFront(item);
          }
        }
        group->waiting = std::move(kept);
        waitingBodyCount_.store(
            waitingBodyCount_.load(std::memory_order_relaxed) - (released.size() - releasedBefore),
            std::memory_order_relaxed);
        if (group->waiting.empty()) {
          unlinkGroupLocked(group, previous);
        } else {
          previous = group;
        }
        group = next;
      }
    }
    if (!released.empty()) inject(released.front(), released.back());
  }

  WorkItem* search(Worker& self, int rounds) noexcept {
    for (int round = 0; round < rounds; ++round) {
      if (round > 0) spinFor(kSearchPause);
      if (WorkItem* item = takeGlobal(self)) return item;
      if (WorkItem* item = steal(self)) return item;
    }
    return nullptr;
  }

  // Pushes the chain first..last, linked through nextWork from the newest item (first) to the
  // oldest (last), onto the shared stack. seq_cst: see the class comment on waking.
  void inject(WorkItem* first, WorkItem* last) noexcept {
    WorkItem* head = injected_.load(std::memory_order_relaxed);
    do {
      last->nextWork = head;
    } while (!injected_.compare_exchange_weak(head, first, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
  }

  // Takes the whole shared stack: its oldest item to run, the rest, in submission order, to the
  // back of the own queue. The acquire pairs with the pushes, so the items' contents are seen.
  WorkItem* takeGlobal(Worker& self) noexcept {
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
  WorkItem* steal(Worker& self) noexcept {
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
  // length is not known) or a worker's queue. Takes the queue mutexes one at a time. The
  // seq_cst load of the stack is the parker's last look (see WorkerSleep).
  [[nodiscard]] std::size_t queuedWork() noexcept TM_REQUIRES(sleep_.mutex) {
    std::size_t count = injected_.load(std::memory_order_seq_cst) != nullptr ? 1 : 0;
    const std::size_t slots = slotCount_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < slots; ++i) {
      const Base::MutexLock lock(workers_[i].mutex);
      count += workers_[i].queue.size();
    }
    return count;
  }

  // A body thread counts waiting bodies as work too; the waiting FIFO's count is written under
  // its mutex before the step thread that set a body aside takes sleep_.mutex to look for
  // parked body threads, so either this look sees the body or that one sees this thread.
  ParkResult park(Worker& self) {
    Base::MutexLock lock(sleep_.mutex);
    sleep_.prepare(self.runsBodies);
    if (queuedWork() != 0 ||
        (self.runsBodies && waitingBodyCount_.load(std::memory_order_seq_cst) != 0)) {
      sleep_.cancel(self.runsBodies);
      return ParkResult::found;
    }
    if (sleep_.commit(lock, self.core, self.runsBodies, kExtraThreadIdleLimit)) {
      return ParkResult::woken;
    }
    alive_.fetch_sub(1, std::memory_order_relaxed);
    self.alive.store(false, std::memory_order_release);
    return ParkResult::retire;
  }

  // Rescues a stuck pool, in rounds. A round waits for the tick or for bodies set aside
  // (awaitTickOrBodies); on a tick it moves on the work of threads stuck in one item and the
  // bodies that would end unrun (rescueOnTick); it gives waiting bodies threads to run them
  // (serveWaitingBodies), in every round, not only on a tick, so that the first body of an idle
  // group starts without waiting for one; and on a tick it wakes or adds threads for work that
  // is still queued (unstickQueuedWork). Only the waits and those last two steps hold the lock.
  //
  // The monitor's bookkeeping lives in the workers' slots, which the pool (reachable from its
  // static pointer) owns: a leak checker that looks at the process as it exits finds it there.
  void monitor() {
    Base::MutexLock lock(sleep_.mutex);
    if (!awaitStart(lock)) return;
    std::uint64_t cancellationsSeen = 0;
    auto nextTick = std::chrono::steady_clock::now() + kMonitorTick;
    for (;;) {
      const bool tick = awaitTickOrBodies(lock, nextTick);
      lock.unlock();
      bool progress = false;
      if (tick) {
        nextTick = std::chrono::steady_clock::now() + kMonitorTick;
        progress = rescueOnTick(cancellationsSeen);
      }
      const std::size_t forBodyThreads = bodiesForBodyThreads();
      const std::size_t waiting = waitingBodyCount_.load(std::memory_order_relaxed);
      lock.lock();
      serveWaitingBodies(tick, waiting, forBodyThreads);
      if (tick) unstickQueuedWork(progress);
    }
  }

  // Waits for the constructor to succeed or fail; false when it failed.
  bool awaitStart(Base::MutexLock& lock) TM_REQUIRES(sleep_.mutex) {
    while (!started_ && !abandoned_) sleep_.monitorCv.wait(lock.native());
    return !abandoned_;
  }

  // Sleeps while every worker does, then until the tick at `nextTick` or until bodies are set
  // aside; says whether the tick has come. A park moves the tick to a whole one after it.
  bool awaitTickOrBodies(Base::MutexLock& lock, std::chrono::steady_clock::time_point& nextTick)
      TM_REQUIRES(sleep_.mutex) {
    if (sleep_.allAsleep(alive_.load(std::memory_order_relaxed)) && !bodyPoke_) {
      sleep_.parkMonitor(lock);
      nextTick = std::chrono::steady_clock::now() + kMonitorTick;
    }
    while (!bodyPoke_) {
      if (sleep_.monitorCv.wait_until(lock.native(), nextTick) == std::cv_status::timeout) break;
    }
    bodyPoke_ = false;
    return std::chrono::steady_clock::now() >= nextTick;
  }

  // The tick's rescue, without the lock: the work of stuck threads moves on, the bodies on the
  // shared stack go to their FIFOs if no thread made progress, and after a cancellation the
  // waiting bodies that would end unrun go to the shared queue. Says whether any thread that
  // runs steps finished an item since the last tick.
  bool rescueOnTick(std::uint64_t& cancellationsSeen) noexcept {
    const bool progress = rescueStuckWork();
    // Every thread that takes from the shared queue may be held by a step: its bodies go to
    // their FIFOs from here, so that bodies never wait for a step thread to take them there.
    if (!progress) setAsideSharedBodies();
    // Swept under waitingMutex_ whenever a cancellation came, even with no body waiting as
    // far as this thread has seen: see setBodyAside().
    const std::uint64_t cancellations = cancellationCount.load(std::memory_order_acquire);
    if (cancellations != cancellationsSeen) releaseCancelledBodies();
    cancellationsSeen = cancellations;
    return progress;
  }

  // Gives the `forBodyThreads` bodies that body threads could take now threads to run them:
  // the parked body threads, then new ones. On a tick, `waiting` bodies also wake the parked
  // core threads, for the bodies of groups without room.
  void serveWaitingBodies(bool tick, std::size_t waiting, std::size_t forBodyThreads) noexcept
      TM_REQUIRES(sleep_.mutex) {
    if (tick && waiting != 0 && sleep_.idleBodyRunners() > 0) sleep_.wake(sleep_.idle());
    // A parked body thread counts as coming until it has looked: the wake it was given may
    // still be on its way.
    const std::size_t coming = bodyIdle_ + bodyStarting_;
    // The parked body threads are woken for the bodies they may take: a wake per body set
    // aside may have reached fewer of them than bodies came at once.
    if (forBodyThreads > 0 && bodyIdle_ > 0) bodyCv_.notify_all();
    if (forBodyThreads > coming) {
      const std::size_t wanted = forBodyThreads - coming;
      const std::size_t added = spawnBodyThreads(std::min(wanted, kMaxBodySpawnPerRound));
      // The rest in a round of its own right after, unless the system refuses threads.
      if (added == kMaxBodySpawnPerRound && wanted > added) bodyPoke_ = true;
    }
  }

  // On a tick: queued work wakes a parked worker, or, while no thread finished anything, adds
  // step threads, whether or not some thread is free (a free one would have taken the work).
  void unstickQueuedWork(bool progress) noexcept TM_REQUIRES(sleep_.mutex) {
    const std::size_t queued = queuedWork();
    if (queued == 0) return;
    if (sleep_.wake(1) == 0 && !progress) spawnStepThreads(std::min(queued, kMaxSpawnPerTick));
  }

  // The tick's look at the threads that run steps: moves the work queued on each one that has
  // been inside one item since the last tick, and says whether any finished an item since.
  bool rescueStuckWork() noexcept {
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

  // Sends the bodies of `items` (oldest first) to their FIFOs, so that they need no step thread
  // to get there, and the rest to the shared stack, relinked newest first as the stack holds
  // them, so that takers run them in order.
  void sortOut(WorkList& items) noexcept {
    WorkList steps;  // newest first, as the shared stack holds them
    bool setAside = false;
    {
      const Base::MutexLock waitingLock(waitingMutex_);
      while (WorkItem* item = items.popFront()) {
        if (item->isBody()) {
          pushWaitingLocked(item);
          setAside = true;
        } else {
          steps.pushFront(item);
        }
      }
    }
    if (!steps.empty()) inject(steps.front(), steps.back());
    if (setAside) {
      const Base::MutexLock sleepLock(sleep_.mutex);
      noteWaitingBodiesLocked();
    }
  }

  // Takes the shared stack, sets its bodies aside and pushes the rest back. The steps pushed
  // back go on top of what came meanwhile, which the pool is stuck enough not to mind.
  void setAsideSharedBodies() noexcept {
    if (injected_.load(std::memory_order_relaxed) == nullptr) return;
    WorkList items = WorkList::fromStack(injected_.exchange(nullptr, std::memory_order_acquire));
    sortOut(items);
  }

  // Called by the monitor only: starts up to `count` step threads in the lowest free step
  // slots. A thread the system refuses leaves the pool as it is, to try again on a later tick.
  void spawnStepThreads(std::size_t count) noexcept TM_REQUIRES(sleep_.mutex) {
    for (std::size_t i = coreThreads_; i < stepSlots_ && count > 0; ++i) {
      if (workers_[i].alive.load(std::memory_order_acquire)) continue;
      if (i >= slotCount_.load(std::memory_order_relaxed)) {
        slotCount_.store(i + 1, std::memory_order_release);
      }
      if (!startWorker(workers_[i])) return;
      --count;
    }
  }

  // Called by the monitor only: starts up to `count` body threads in free body slots, and says
  // how many it started.
  std::size_t spawnBodyThreads(std::size_t count) noexcept TM_REQUIRES(sleep_.mutex) {
    std::size_t added = 0;
    for (std::size_t i = stepSlots_; i < totalSlots_ && added < count; ++i) {
      if (workers_[i].alive.load(std::memory_order_acquire)) continue;
      ++bodyStarting_;
      if (!startWorker(workers_[i])) {
        --bodyStarting_;
        break;
      }
      ++added;
    }
    return added;
  }

  const unsigned processors_;
  unsigned coreThreads_ = 0;      // set by the constructor, before the monitor starts its work
  const std::size_t stepSlots_;   // slots [coreThreads_, stepSlots_) are the step threads'
  const std::size_t maxBodies_;   // bound on one group's bodies running at once
  const std::size_t totalSlots_;  // slots [stepSlots_, totalSlots_) are the body threads'
  // Body threads one group may hold: its bound less the core threads, which also run its
  // bodies. Set with coreThreads_.
  std::size_t ownShare_ = 1;
  const std::unique_ptr<Worker[]> workers_;
  // workers_[0, slotCount_) have ever been used by core and step threads (never beyond
  // stepSlots_): the ones that steal and the monitor's tick look at.
  std::atomic<std::size_t> slotCount_{0};

  // The shared queue: a stack of items from outside the pool, newest first, linked through
  // nextWork (see the class comment).
  alignas(64) std::atomic<WorkItem*> injected_{nullptr};

  alignas(64) std::atomic<std::size_t> alive_{0};  // core and step threads
  std::atomic<std::size_t> bodyAlive_{0};          // body threads
  WorkerSleep sleep_;
  // Bodies set aside since the monitor's look.
  bool bodyPoke_ TM_GUARDED_BY(sleep_.mutex) = false;
  bool started_ TM_GUARDED_BY(sleep_.mutex) = false;      // the constructor has succeeded
  bool abandoned_ TM_GUARDED_BY(sleep_.mutex) = false;    // the constructor has failed
  std::condition_variable bodyCv_;                        // body threads park on it
  std::size_t bodyIdle_ TM_GUARDED_BY(sleep_.mutex) = 0;  // body threads parked
  // Body threads started, not looking yet.
  std::size_t bodyStarting_ TM_GUARDED_BY(sleep_.mutex) = 0;

  // Bodies set aside, oldest first per group, and the groups that have any, in turn (see the
  // class comment). Lock order: sleep_.mutex, then waitingMutex_.
  alignas(64) std::atomic<std::size_t> waitingBodyCount_{0};  // written under waitingMutex_
  Base::Mutex waitingMutex_ TM_ACQUIRED_AFTER(sleep_.mutex);
  GroupList groups_ TM_GUARDED_BY(waitingMutex_);
  // The group of the bodies made outside any scheduling group; never released to 0.
  BodyGroup defaultGroup_;
};

// The pool of the process. A forked child makes its own on first use: the parent's has no
// thread in it, and may have been mid-change under its locks.
using DefaultPool = ProcessService<ThreadPool>;
[[maybe_unused]] const bool poolForkHandlers = DefaultPool::watchForks();

ThreadPool& defaultPool() { return DefaultPool::get(); }

}  // namespace

void schedule(WorkItem* item) noexcept { defaultPool().submit(item); }

void scheduleBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
  defaultPool().submitBatch(newest, oldest, count);
}

PoolStats poolStats() noexcept { return defaultPool().stats(); }

void requireScheduler() { static_cast<void>(defaultPool()); }

void noteCancellation() noexcept { cancellationCount.fetch_add(1, std::memory_order_release); }

}  // namespace Concurrency::internal
