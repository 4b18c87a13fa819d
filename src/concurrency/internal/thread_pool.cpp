#include "concurrency/internal/thread_pool.h"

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

#include "concurrency/fork.h"
#include "concurrency/internal/block_cache.h"
#include "concurrency/internal/futex.h"
#include "concurrency/internal/platform.h"

namespace Concurrency::details {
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

// Intrusive FIFO of work items. Not synchronised: every list lives under some mutex or belongs
// to one thread.
class WorkList {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] WorkItem* front() const noexcept { return head_; }
  [[nodiscard]] WorkItem* back() const noexcept { return tail_; }

  void pushBack(WorkItem* item) noexcept {
    item->nextWork = nullptr;
    if (tail_ == nullptr) {
      head_ = item;
    } else {
      tail_->nextWork = item;
    }
    tail_ = item;
    ++size_;
  }

  WorkItem* popFront() noexcept {
    WorkItem* item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->nextWork;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    item->nextWork = nullptr;
    return item;
  }

  // Moves the first n items (n <= size) to the back of `to`, keeping their order.
  void moveFront(std::size_t n, WorkList& to) noexcept {
    if (n == 0) return;
    WorkItem* first = head_;
    WorkItem* last = first;
    for (std::size_t i = 1; i < n; ++i) last = last->nextWork;
    head_ = last->nextWork;
    if (head_ == nullptr) tail_ = nullptr;
    size_ -= n;
    last->nextWork = nullptr;
    if (to.tail_ == nullptr) {
      to.head_ = first;
    } else {
      to.tail_->nextWork = first;
    }
    to.tail_ = last;
    to.size_ += n;
  }

 private:
  WorkItem* head_ = nullptr;
  WorkItem* tail_ = nullptr;
  std::size_t size_ = 0;
};

struct alignas(64) Worker {
  std::mutex mutex;
  WorkList queue;  // guarded by mutex; only the owner pushes, anyone may steal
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
// Waking is kept off the hot path: a submitter wakes a parked worker only when no worker is
// already searching for work, and a searcher that finds work wakes the next one. A batch of
// items wakes as many workers as it has items beyond those searching, all at once. A worker
// counts itself idle (a seq_cst increment of idle_) before its last look at the queues, so a
// submission either is seen by that look or sees the worker idle. For a worker's own queue
// the queue's mutex orders the two sides. For the shared stack it is the single total order of
// seq_cst operations: the parker increments idle_ and then loads the stack's head, the
// submitter pushes with a seq_cst compare-exchange and then loads idle_; whichever of the two
// comes first in that order is seen by the other's load. The few races this leaves (a wake
// skipped because a searcher was about to park) are caught by the monitor's tick.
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
        const std::lock_guard lock(sleepMutex_);
        abandoned_ = true;
      }
      monitorCv_.notify_all();
      monitorThread.join();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "the thread pool cannot create any thread");
    }
    {
      const std::lock_guard lock(sleepMutex_);
      started_ = true;
    }
    monitorCv_.notify_all();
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
      std::lock_guard lock(self->mutex);
      self->queue.pushBack(displaced);
    } else {
      inject(item, item);
    }
    notifyWork();
  }

  // A chain of `count` items linked newest to oldest (see scheduleBatch). From a worker it goes
  // to the back of the worker's queue, where others steal from; from outside, onto the shared
  // stack.
  void submitBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
    Worker* self = tlsPool == this ? tlsWorker : nullptr;
    if (self != nullptr && !self->bodiesOnly) {
      WorkItem* ordered = nullptr;
      for (WorkItem* item = newest; item != nullptr;) {
        WorkItem* older = item == oldest ? nullptr : item->nextWork;
        item->nextWork = ordered;
        ordered = item;
        item = older;
      }
      std::lock_guard lock(self->mutex);
      while (ordered != nullptr) {
        WorkItem* next = ordered->nextWork;
        self->queue.pushBack(ordered);
        ordered = next;
      }
    } else {
      inject(newest, oldest);
    }
    notifyBatch(count);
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
    bool searching = false;  // whether this thread counts in searching_
    for (;;) {
      WorkItem* item = popOwn(self);
      if (item == nullptr) {
        if (!searching && 2 * searching_.load(std::memory_order_relaxed) <
                              alive_.load(std::memory_order_relaxed)) {
          searching_.fetch_add(1, std::memory_order_seq_cst);
          searching = true;
        }
        item = search(self, searching ? kSearchRounds : 1);
      }
      if (item != nullptr) {
        // The last searcher to find work wakes another, so parallelism ramps up with the
        // amount of queued work without every submission paying for a wake.
        if (searching) {
          searching = false;
          if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1) notifyWork();
        }
        if (self.runsBodies || !item->isBody() || !setBodyAside(item)) execute(self, item);
        continue;
      }
      if (searching) {
        searching = false;
        searching_.fetch_sub(1, std::memory_order_seq_cst);
      }
      returnFreedBlocks();  // so that no other thread's block waits while this one sleeps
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
      std::lock_guard lock(self.mutex);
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
      const std::lock_guard lock(waitingMutex_);
      if (!item->isBody()) return false;
      pushWaitingLocked(item);
    }
    const std::lock_guard lock(sleepMutex_);
    noteWaitingBodiesLocked();
    return true;
  }

  // A body was set aside: a parked body thread takes it, or else a parked core thread, and the
  // monitor adds a body thread at once if neither is there. A core thread that parked before
  // the body arrived would not look again by itself, and a wake cannot choose a core thread
  // over a step thread, so every parked thread is woken then; body threads, which linger as
  // long as step threads do, make that rare. A body thread woken for a group without room parks
  // again, and the monitor's tick wakes the core threads for such a body. Needs sleepMutex_
  // held.
  void noteWaitingBodiesLocked() noexcept {
    if (bodyIdle_ > 0) {
      bodyCv_.notify_one();
    } else if (idleBodyThreads_ > 0) {
      wakeLocked(idle_.load(std::memory_order_relaxed));
    }
    bodyPoke_ = true;
    monitorParked_ = false;
    monitorCv_.notify_one();
  }

  [[nodiscard]] BodyGroup* groupOf(const WorkItem* item) noexcept {
    BodyGroup* group = item->bodyGroup();
    return group != nullptr ? group : &defaultGroup_;
  }

  // Appends the body to its group's FIFO, and the group to the list of groups with waiting
  // bodies if it is not in it. Needs waitingMutex_ held.
  void pushWaitingLocked(WorkItem* item) noexcept {
    BodyGroup* group = groupOf(item);
    item->nextWork = nullptr;
    if (group->waitingTail == nullptr) {
      group->waitingHead = item;
    } else {
      group->waitingTail->nextWork = item;
    }
    group->waitingTail = item;
    ++group->waitingCount;
    if (!group->listed) appendGroupLocked(group);
    waitingBodyCount_.store(waitingBodyCount_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_seq_cst);
  }

  // Takes `group`, which follows `previous` (null: the first), out of the list of groups with
  // waiting bodies. Needs waitingMutex_ held.
  void unlinkGroupLocked(BodyGroup* group, BodyGroup* previous) noexcept {
    BodyGroup* const next = group->nextWaitingGroup;
    if (previous == nullptr) {
      groupsHead_ = next;
    } else {
      previous->nextWaitingGroup = next;
    }
    if (groupsTail_ == group) groupsTail_ = previous;
    group->listed = false;
    group->nextWaitingGroup = nullptr;
  }

  void appendGroupLocked(BodyGroup* group) noexcept {
    group->listed = true;
    group->nextWaitingGroup = nullptr;
    if (groupsTail_ == nullptr) {
      groupsHead_ = group;
    } else {
      groupsTail_->nextWaitingGroup = group;
    }
    groupsTail_ = group;
  }

  // Takes the oldest waiting body of `group`, which follows `previous` in the list of groups
  // (null: it is the first), and sends the group to the back of the list, so that groups take
  // turns. Needs waitingMutex_ held.
  WorkItem* popWaitingLocked(BodyGroup* group, BodyGroup* previous) noexcept {
    WorkItem* item = group->waitingHead;
    group->waitingHead = item->nextWork;
    if (group->waitingHead == nullptr) group->waitingTail = nullptr;
    item->nextWork = nullptr;
    --group->waitingCount;
    unlinkGroupLocked(group, previous);
    if (group->waitingCount != 0) appendGroupLocked(group);
    waitingBodyCount_.store(waitingBodyCount_.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
    return item;
  }

  // For a core thread: the oldest waiting body of the group whose turn it is.
  WorkItem* takeWaitingBody() noexcept {
    const std::lock_guard lock(waitingMutex_);
    if (groupsHead_ == nullptr) return nullptr;
    return popWaitingLocked(groupsHead_, nullptr);
  }

  // Whether a group with waiting bodies holds fewer body threads than its share: the first
  // such group, with the group before it in the list. Needs waitingMutex_ held.
  [[nodiscard]] std::pair<BodyGroup*, BodyGroup*> groupWithRoomLocked() const noexcept {
    BodyGroup* previous = nullptr;
    for (BodyGroup* group = groupsHead_; group != nullptr; group = group->nextWaitingGroup) {
      if (group->ownThreads < ownShare_) return {group, previous};
      previous = group;
    }
    return {nullptr, nullptr};
  }

  // For a body thread: the oldest waiting body of the first group, in turn, that has room for a
  // thread of its own; counts the thread in the group and gives the caller a reference to it.
  WorkItem* takeOwnBody(BodyGroup*& taken) noexcept {
    const std::lock_guard lock(waitingMutex_);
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
    const std::lock_guard lock(waitingMutex_);
    std::size_t count = 0;
    for (BodyGroup* group = groupsHead_; group != nullptr; group = group->nextWaitingGroup) {
      if (group->ownThreads < ownShare_) {
        count += std::min(group->waitingCount, ownShare_ - group->ownThreads);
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
      const std::lock_guard lock(sleepMutex_);
      --bodyStarting_;
    }
    for (;;) {
      BodyGroup* group = nullptr;
      if (WorkItem* item = takeOwnBody(group)) {
        execute(self, item);
        {
          const std::lock_guard lock(waitingMutex_);
          --group->ownThreads;
        }
        group->release();
        continue;
      }
      returnFreedBlocks();  // so that no other thread's block waits while this one sleeps
      if (!parkBodyThread(self)) return;
    }
  }

  // Sleeps until a waiting body may be for this thread; false once the thread has retired,
  // after the idle limit without one. The look is made under sleepMutex_, which anyone who
  // sets a body aside takes after doing so, to wake this thread.
  bool parkBodyThread(Worker& self) {
    std::unique_lock lock(sleepMutex_);
    for (;;) {
      if (hasBodyForBodyThread()) return true;
      ++bodyIdle_;
      const bool timedOut =
          bodyCv_.wait_for(lock, kExtraThreadIdleLimit) == std::cv_status::timeout;
      --bodyIdle_;
      if (timedOut && !hasBodyForBodyThread()) {
        bodyAlive_.fetch_sub(1, std::memory_order_relaxed);
        self.alive.store(false, std::memory_order_release);
        return false;
      }
    }
  }

  [[nodiscard]] bool hasBodyForBodyThread() noexcept {
    const std::lock_guard lock(waitingMutex_);
    return groupWithRoomLocked().first != nullptr;
  }

  // Called by the monitor after a cancellation: the waiting bodies that would now end unrun go
  // to the shared queue, where any thread ends them; every other waiting body keeps its place.
  // isBody() reads a token, no user code.
  void releaseCancelledBodies() noexcept {
    WorkItem* newest = nullptr;
    WorkItem* oldest = nullptr;
    {
      const std::lock_guard lock(waitingMutex_);
      BodyGroup* previous = nullptr;
      for (BodyGroup* group = groupsHead_; group != nullptr;) {
        WorkList kept;
        std::size_t released = 0;
        for (WorkItem* item = group->waitingHead; item != nullptr;) {
          WorkItem* const next = item->nextWork;
          if (item->isBody()) {
            kept.pushBack(item);
          } else {
            item->nextWork = newest;
            newest = item;
            if (oldest == nullptr) oldest = item;
            ++released;
          }
          item = next;
        }
        group->waitingHead = kept.front();
        group->waitingTail = kept.back();
        group->waitingCount = kept.size();
        waitingBodyCount_.store(waitingBodyCount_.load(std::memory_order_relaxed) - released,
                                std::memory_order_relaxed);
        BodyGroup* const next = group->nextWaitingGroup;
        if (group->waitingCount == 0) {
          unlinkGroupLocked(group, previous);
        } else {
          previous = group;
        }
        group = next;
      }
    }
    if (newest != nullptr) inject(newest, oldest);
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
    WorkList batch;
    WorkItem* ordered = nullptr;
    while (stack != nullptr) {
      WorkItem* next = stack->nextWork;
      stack->nextWork = ordered;
      ordered = stack;
      stack = next;
    }
    WorkItem* item = ordered;
    ordered = ordered->nextWork;
    item->nextWork = nullptr;
    while (ordered != nullptr) {
      WorkItem* next = ordered->nextWork;
      batch.pushBack(ordered);
      ordered = next;
    }
    if (!batch.empty()) {
      std::lock_guard lock(self.mutex);
      batch.moveFront(batch.size(), self.queue);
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
        std::lock_guard lock(victim.mutex);
        const std::size_t size = victim.queue.size();
        if (size == 0) continue;
        victim.queue.moveFront((size + 1) / 2, taken);
      }
      WorkItem* item = taken.popFront();
      if (!taken.empty()) {
        std::lock_guard lock(self.mutex);
        taken.moveFront(taken.size(), self.queue);
      }
      return item;
    }
    return nullptr;
  }

  // Whether any worker could pick up queued work: the shared stack (counted as one item, its
  // length is not known) or a worker's queue. Called with sleepMutex_ held; takes the queue
  // mutexes one at a time. The seq_cst load of the stack is the parker's last look (see the
  // class comment).
  [[nodiscard]] std::size_t queuedWork() noexcept {
    std::size_t count = injected_.load(std::memory_order_seq_cst) != nullptr ? 1 : 0;
    const std::size_t slots = slotCount_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < slots; ++i) {
      std::lock_guard lock(workers_[i].mutex);
      count += workers_[i].queue.size();
    }
    return count;
  }

  // A body thread counts waiting bodies as work too; the waiting FIFO's count is written under
  // its mutex before the step thread that set a body aside takes sleepMutex_ to look for
  // parked body threads, so either this look sees the body or that one sees this thread.
  ParkResult park(Worker& self) {
    std::unique_lock lock(sleepMutex_);
    idle_.fetch_add(1, std::memory_order_seq_cst);
    if (self.runsBodies) ++idleBodyThreads_;
    const auto leave = [this, &self] {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      if (self.runsBodies) --idleBodyThreads_;
    };
    if (queuedWork() != 0 ||
        (self.runsBodies && waitingBodyCount_.load(std::memory_order_seq_cst) != 0)) {
      leave();
      return ParkResult::found;
    }
    for (;;) {
      if (wakeTokens_ > 0) {
        --wakeTokens_;
        leave();
        return ParkResult::woken;
      }
      if (self.core) {
        sleepCv_.wait(lock);
      } else if (sleepCv_.wait_for(lock, kExtraThreadIdleLimit) == std::cv_status::timeout &&
                 wakeTokens_ == 0) {
        leave();
        alive_.fetch_sub(1, std::memory_order_relaxed);
        self.alive.store(false, std::memory_order_release);
        return ParkResult::retire;
      }
    }
  }

  void notifyWork() noexcept {
    if (searching_.load(std::memory_order_seq_cst) != 0) return;
    if (idle_.load(std::memory_order_seq_cst) == 0) return;
    wakeOne();
  }

  // A batch of `count` items wakes as many parked workers as it has items beyond the workers
  // already searching, all at once. Waking them one from the next, as a single submission
  // does, makes the last item of a batch wait for a chain of wakes, each of which can take
  // long on a loaded or virtual machine, where a processor idle for a while is slow to come
  // back.
  void notifyBatch(std::size_t count) noexcept {
    const std::size_t searching = searching_.load(std::memory_order_seq_cst);
    if (searching >= count) return;
    if (idle_.load(std::memory_order_seq_cst) == 0) return;
    wakeSome(count - searching);
  }

  void wakeOne() noexcept { wakeSome(1); }

  void wakeSome(std::size_t count) noexcept {
    std::lock_guard lock(sleepMutex_);
    wakeLocked(count);
  }

  // Needs sleepMutex_ held.
  void wakeLocked(std::size_t count) noexcept {
    if (monitorParked_) {
      monitorParked_ = false;
      monitorCv_.notify_one();
    }
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    if (idle <= wakeTokens_) return;
    const std::size_t woken = std::min(count, idle - wakeTokens_);
    wakeTokens_ += woken;
    searching_.fetch_add(woken, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < woken; ++i) sleepCv_.notify_one();
  }

  // Rescues a stuck pool. Once per tick: the work queued on a worker that has been inside one
  // item for the whole tick (its queue, then its slot) goes to the shared queue, its bodies to
  // their groups' FIFOs; after a cancellation, waiting bodies that would end unrun go to the
  // shared queue; queued work with a parked worker wakes it; queued work while no worker
  // finished anything adds a step thread, whether or not some thread is free (a free one would
  // have taken the work). Waiting bodies wake a parked core thread, or else add body threads
  // for the groups with room: at once, whenever bodies are set aside, not only on a tick, so
  // that the first body of an idle group starts without waiting for one.
  //
  // The monitor's bookkeeping lives in the workers' slots, which the pool (reachable from its
  // static pointer) owns: a leak checker that looks at the process as it exits finds it there.
  void monitor() {
    std::uint64_t cancellationsSeen = 0;
    std::unique_lock lock(sleepMutex_);
    monitorCv_.wait(lock, [this] { return started_ || abandoned_; });
    if (abandoned_) return;
    auto nextTick = std::chrono::steady_clock::now() + kMonitorTick;
    for (;;) {
      // A worker that holds a wake token still counts as idle until it runs, which on a loaded
      // machine can be after a whole tick; parking then would leave the work it is about to
      // take (a body, say, that blocks with a step in its slot) without a monitor until the
      // next wake.
      if (idle_.load(std::memory_order_relaxed) == alive_.load(std::memory_order_relaxed) &&
          wakeTokens_ == 0 && !bodyPoke_) {
        monitorParked_ = true;
        monitorCv_.wait(lock, [this] { return !monitorParked_; });
        nextTick = std::chrono::steady_clock::now() + kMonitorTick;
      }
      monitorCv_.wait_until(lock, nextTick, [this] { return bodyPoke_; });
      bodyPoke_ = false;
      const bool tick = std::chrono::steady_clock::now() >= nextTick;
      lock.unlock();
      bool progress = false;
      if (tick) {
        nextTick = std::chrono::steady_clock::now() + kMonitorTick;
        progress = rescueStuckWork();
        // Every thread that takes from the shared queue may be held by a step: its bodies go to
        // their FIFOs from here, so that bodies never wait for a step thread to take them there.
        if (!progress) setAsideSharedBodies();
        // Swept under waitingMutex_ whenever a cancellation came, even with no body waiting as
        // far as this thread has seen: see setBodyAside().
        const std::uint64_t cancellations = cancellationCount.load(std::memory_order_acquire);
        if (cancellations != cancellationsSeen) releaseCancelledBodies();
        cancellationsSeen = cancellations;
      }
      const std::size_t forBodyThreads = bodiesForBodyThreads();
      const std::size_t waiting = waitingBodyCount_.load(std::memory_order_relaxed);
      lock.lock();
      if (tick && waiting != 0 && idleBodyThreads_ > 0) {
        wakeLocked(idle_.load(std::memory_order_relaxed));
      }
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
      if (!tick) continue;
      const std::size_t queued = queuedWork();
      if (queued == 0) continue;
      if (idle_.load(std::memory_order_relaxed) > wakeTokens_) {
        ++wakeTokens_;
        searching_.fetch_add(1, std::memory_order_seq_cst);
        sleepCv_.notify_one();
      } else if (!progress) {
        spawnStepThreads(std::min(queued, kMaxSpawnPerTick));
      }
    }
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
        const std::lock_guard workerLock(worker.mutex);
        worker.queue.moveFront(worker.queue.size(), rescued);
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
    WorkItem* newest = nullptr;
    WorkItem* oldest = nullptr;
    bool setAside = false;
    {
      const std::lock_guard waitingLock(waitingMutex_);
      while (WorkItem* item = items.popFront()) {
        if (item->isBody()) {
          pushWaitingLocked(item);
          setAside = true;
          continue;
        }
        item->nextWork = newest;
        newest = item;
        if (oldest == nullptr) oldest = item;
      }
    }
    if (newest != nullptr) inject(newest, oldest);
    if (setAside) {
      const std::lock_guard sleepLock(sleepMutex_);
      noteWaitingBodiesLocked();
    }
  }

  // Takes the shared stack, sets its bodies aside and pushes the rest back. The steps pushed
  // back go on top of what came meanwhile, which the pool is stuck enough not to mind.
  void setAsideSharedBodies() noexcept {
    if (injected_.load(std::memory_order_relaxed) == nullptr) return;
    WorkItem* stack = injected_.exchange(nullptr, std::memory_order_acquire);
    WorkItem* ordered = nullptr;  // oldest first
    while (stack != nullptr) {
      WorkItem* const next = stack->nextWork;
      stack->nextWork = ordered;
      ordered = stack;
      stack = next;
    }
    WorkList items;
    while (ordered != nullptr) {
      WorkItem* const item = ordered;
      ordered = item->nextWork;
      items.pushBack(item);
    }
    sortOut(items);
  }

  // Called by the monitor only, with sleepMutex_ held: starts up to `count` step threads in the
  // lowest free step slots. A thread the system refuses leaves the pool as it is, to try again
  // on a later tick.
  void spawnStepThreads(std::size_t count) noexcept {
    for (std::size_t i = coreThreads_; i < stepSlots_ && count > 0; ++i) {
      if (workers_[i].alive.load(std::memory_order_acquire)) continue;
      if (i >= slotCount_.load(std::memory_order_relaxed)) {
        slotCount_.store(i + 1, std::memory_order_release);
      }
      if (!startWorker(workers_[i])) return;
      --count;
    }
  }

  // Called by the monitor only, with sleepMutex_ held: starts up to `count` body threads in
  // free body slots, and says how many it started.
  std::size_t spawnBodyThreads(std::size_t count) noexcept {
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
  std::atomic<std::size_t> idle_{0};               // changed under sleepMutex_
  std::atomic<std::size_t> searching_{0};          // workers looking for work without having parked
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;
  std::size_t wakeTokens_ = 0;  // guarded by sleepMutex_
  std::condition_variable monitorCv_;
  bool monitorParked_ = false;       // guarded by sleepMutex_
  bool bodyPoke_ = false;            // guarded by sleepMutex_: bodies set aside since the look
  bool started_ = false;             // guarded by sleepMutex_: the constructor has succeeded
  bool abandoned_ = false;           // guarded by sleepMutex_: the constructor has failed
  std::size_t idleBodyThreads_ = 0;  // guarded by sleepMutex_: core threads parked
  std::condition_variable bodyCv_;   // body threads park on it
  std::size_t bodyIdle_ = 0;         // guarded by sleepMutex_: body threads parked
  std::size_t bodyStarting_ = 0;     // guarded by sleepMutex_: body threads started, not looking

  // Bodies set aside, oldest first per group, and the groups that have any, in turn (see the
  // class comment). Lock order: sleepMutex_, then waitingMutex_.
  alignas(64) std::atomic<std::size_t> waitingBodyCount_{0};  // written under waitingMutex_
  std::mutex waitingMutex_;
  BodyGroup* groupsHead_ = nullptr;  // guarded by waitingMutex_
  BodyGroup* groupsTail_ = nullptr;  // guarded by waitingMutex_
  // The group of the bodies made outside any scheduling group; never released to 0.
  BodyGroup defaultGroup_;
};

// The pool of the process, made on first use and never destroyed (see the class comment). A
// forked child starts with none: the parent's has no thread in it, and may have been mid-change
// under its locks, so the child makes its own on first use and never touches the parent's.
constinit std::atomic<ThreadPool*> currentPool{nullptr};
// Held while a pool is made, and across fork(), so that a child never inherits one half made.
constinit CompactMutex poolCreation;
// Concurrency::fork_generation(): bumped in each child, along with the pool's replacement.
constinit std::atomic<std::uint64_t> forkGeneration{0};

ThreadPool& startPool() {
  std::lock_guard lock(poolCreation);
  ThreadPool* pool = currentPool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = new ThreadPool();
    currentPool.store(pool, std::memory_order_release);
  }
  return *pool;
}

ThreadPool& defaultPool() {
  if (ThreadPool* pool = currentPool.load(std::memory_order_acquire)) return *pool;
  return startPool();
}

// The fork handlers. The child's runs in a process that has only the forking thread, where only
// async-signal-safe calls are sound: it writes atomics and releases a futex word. The parent's
// pool stays, unreferenced, as the child's copy of memory that the parent's threads owned.
void holdPoolCreation() { poolCreation.lock(); }
void releasePoolCreation() { poolCreation.unlock(); }
void leaveParentsPool() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
  currentPool.store(nullptr, std::memory_order_relaxed);
  poolCreation.unlock();
}

// Registered as the layer loads, before it has made a thread, so that every fork is seen.
[[maybe_unused]] const bool poolForkHandlers =
    atFork(holdPoolCreation, releasePoolCreation, leaveParentsPool);

}  // namespace

void schedule(WorkItem* item) noexcept { defaultPool().submit(item); }

void scheduleBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept {
  defaultPool().submitBatch(newest, oldest, count);
}

PoolStats poolStats() noexcept { return defaultPool().stats(); }

void requireScheduler() { static_cast<void>(defaultPool()); }

void noteCancellation() noexcept { cancellationCount.fetch_add(1, std::memory_order_release); }

}  // namespace Concurrency::details

namespace Concurrency {

std::uint64_t fork_generation() noexcept {
  return details::forkGeneration.load(std::memory_order_relaxed);
}

}  // namespace Concurrency
