#include "concurrency/internal/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
// rounds. The wait is a spin, not a yield of the processor: on a machine whose processors are
// all taken, a yield hands the processor to a competing thread for the rest of its time slice
// (1.8 ms on average, measured with one busy-looping process per hardware thread), and the
// yielder still counts as searching, so a submission wakes no parked worker and waits for the
// yielder to come back. With that load, 9,900 timed jobs took 550 to 1,900 ms with yields, 170
// to 180 ms with a 2 us spin and 80 to 110 ms with a 4 us one; quiet, 31 to 34 ms either way.
// The longer spin costs the fan-out under the same load (1M tasks from outside: 95 to 115 ms
// with yields, 130 to 145 ms with 2 us, 165 to 180 ms with 4 us), since spinning searchers
// take the shared stack a few items at a time, each take contending with the submitter.
constexpr int kSearchRounds = 3;
constexpr auto kSearchPause = 2us;
// Consecutive runs of the worker's own latest item before it turns to its queue, so a chain
// of continuations cannot starve the items queued behind it.
constexpr unsigned kMaxNextStreak = 32;
// Threads the monitor adds in one tick when the pool is stuck.
constexpr std::size_t kMaxSpawnPerTick = 4;
// The bound on threads: 16 per core thread, but never fewer than kMinThreadBound. Bodies that
// wait for their own cancellation hold their threads until a timer's delivery, which needs a
// thread too, reaches them; with a bound of a few dozen (16 per core on a small machine) a
// hundred such bodies took every thread and waited for good. Threads beyond the core ones
// exist only while the pool is stuck, and retire once idle.
constexpr std::size_t kMinThreadBound = 256;
constexpr std::size_t kMaxThreadBound = 1024;
// Threads that never run a body, so that steps (continuations, timer deliveries, bodies that
// end unrun) always find one, however many bodies wait: one per core thread, and never fewer
// than this. Bodies that poll for a cancellation need the steps of the timeout's chain to
// reach them; when bodies could take every thread, 4,096 such bodies under a 1 s timeout had
// 8 ended after 12 s.
constexpr std::size_t kMinStepThreads = 16;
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
  bool runsBodies = false;        // set before the thread starts: false for the step threads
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
// everything else is a step, meant to be short. The slots from bodyThreads_ up to the bound are
// step threads, which never run a body: one that comes to a body (from its queue, a theft, the
// shared stack) sets it aside on the FIFO of waiting bodies, which only the body threads take
// from, before their own queue. So at most bodyThreads_ bodies run at once, and steps always
// have the step threads, which the monitor starts while steps are stuck. A waiting body whose
// token gets cancelled would end unrun, which is a step: the monitor moves it back to the
// shared queue on its next tick after a cancellation, where any thread ends it.
//
// The pool is created on first use and never destroyed, so that work still running when the
// process exits never meets a destroyed pool.
class ThreadPool {
 public:
  ThreadPool()
      : coreThreads_(std::max(2u, usableProcessors())),
        maxThreads_(std::clamp<std::size_t>(16 * std::size_t{coreThreads_}, kMinThreadBound,
                                            kMaxThreadBound)),
        bodyThreads_(maxThreads_ - std::max<std::size_t>(coreThreads_, kMinStepThreads)),
        workers_(new Worker[maxThreads_]) {
    for (unsigned i = 0; i < coreThreads_; ++i) workers_[i].core = true;
    for (std::size_t i = 0; i < bodyThreads_; ++i) workers_[i].runsBodies = true;
    slotCount_.store(coreThreads_, std::memory_order_release);
    for (unsigned i = 0; i < coreThreads_; ++i) startWorker(workers_[i]);
    std::thread([this] { monitor(); }).detach();
  }

  void submit(WorkItem* item) noexcept {
    Worker* self = tlsPool == this ? tlsWorker : nullptr;
    if (self != nullptr) {
      // Only the owner fills its slot, so an empty slot stays empty until this store, and the
      // store needs no read-modify-write: that is one full barrier less per continuation, a
      // chain's hop from 57-60 to 50-51 ns (fastest of 15 runs of 500k hops, three alternations;
      // the mean from 65-70 to 57-62). A full slot may be emptied by the monitor at any time,
      // hence the exchange then.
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
    if (self != nullptr) {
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
    return {alive_.load(std::memory_order_relaxed), coreThreads_, maxThreads_, bodyThreads_,
            waitingBodyCount_.load(std::memory_order_relaxed)};
  }

 private:
  enum class ParkResult { found, woken, retire };

  void startWorker(Worker& worker) {
    worker.alive.store(true, std::memory_order_relaxed);
    alive_.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([this, &worker] { run(worker); }).detach();
    } catch (...) {
      worker.alive.store(false, std::memory_order_relaxed);
      alive_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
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
  // (and run, which ends it) or set aside before that sweep, which then sees it. A body thread that
  // parked before the body arrived would not look again by itself, so every parked thread is woken
  // then: step threads exist only after the pool has been saturated, so this is rare and finds few
  // threads parked.
  bool setBodyAside(WorkItem* item) noexcept {
    {
      std::lock_guard lock(waitingMutex_);
      if (!item->isBody()) return false;
      waitingBodies_.pushBack(item);
      waitingBodyCount_.store(waitingBodies_.size(), std::memory_order_seq_cst);
    }
    std::lock_guard lock(sleepMutex_);
    if (idleBodyThreads_ > 0) wakeLocked(idle_.load(std::memory_order_relaxed));
    return true;
  }

  WorkItem* takeWaitingBody() noexcept {
    std::lock_guard lock(waitingMutex_);
    WorkItem* item = waitingBodies_.popFront();
    waitingBodyCount_.store(waitingBodies_.size(), std::memory_order_relaxed);
    return item;
  }

  // Called by the monitor after a cancellation: the waiting bodies that would now end unrun go
  // to the shared queue, where any thread ends them. isBody() reads a token, no user code.
  void releaseCancelledBodies() noexcept {
    WorkList kept;
    WorkItem* newest = nullptr;
    WorkItem* oldest = nullptr;
    {
      std::lock_guard lock(waitingMutex_);
      while (WorkItem* item = waitingBodies_.popFront()) {
        if (item->isBody()) {
          kept.pushBack(item);
          continue;
        }
        item->nextWork = newest;
        newest = item;
        if (oldest == nullptr) oldest = item;
      }
      kept.moveFront(kept.size(), waitingBodies_);
      waitingBodyCount_.store(waitingBodies_.size(), std::memory_order_relaxed);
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
  // item for the whole tick (its queue, then its slot) goes to the shared queue; after a
  // cancellation, waiting bodies that would end unrun go there too; queued work with a parked
  // worker wakes it; queued work while no worker finished anything adds threads, a step thread
  // first unless one is alive and not stuck, so that steps need not wait until bodies have
  // taken every body thread. Waiting bodies add a body thread while one is free, and never a
  // step thread: they are not stuck work, only work that waits its turn.
  //
  // The monitor's bookkeeping lives in the workers' slots, which the pool (reachable from its
  // static pointer) owns: a leak checker that looks at the process as it exits finds it there.
  void monitor() {
    std::uint64_t cancellationsSeen = 0;
    std::unique_lock lock(sleepMutex_);
    for (;;) {
      // A worker that holds a wake token still counts as idle until it runs, which on a loaded
      // machine can be after a whole tick; parking then would leave the work it is about to
      // take (a body, say, that blocks with a step in its slot) without a monitor until the
      // next wake. Under ThreadSanitizer with one busy loop per hardware thread, that left a
      // body waiting for its step past the 20 s deadline in 1 to 2 of 600 runs.
      if (idle_.load(std::memory_order_relaxed) == alive_.load(std::memory_order_relaxed) &&
          wakeTokens_ == 0) {
        monitorParked_ = true;
        monitorCv_.wait(lock, [this] { return !monitorParked_; });
      }
      monitorCv_.wait_for(lock, kMonitorTick);
      lock.unlock();
      bool progress = false;
      bool stepThreadFree = false;  // a step thread that is alive and not stuck
      bool bodyThreadFree = false;  // a body slot with no thread
      const std::size_t slots = slotCount_.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < slots; ++i) {
        Worker& worker = workers_[i];
        const std::uint64_t completed = worker.completed.load(std::memory_order_relaxed);
        const bool alive = worker.alive.load(std::memory_order_acquire);
        const bool stuck =
            completed == worker.monitorSeen && worker.busy.load(std::memory_order_relaxed);
        progress = progress || completed != worker.monitorSeen;
        worker.monitorSeen = completed;
        if (!worker.runsBodies && alive && !stuck) stepThreadFree = true;
        if (worker.runsBodies && !alive) bodyThreadFree = true;
        if (!stuck) continue;
        WorkList rescued;
        {
          std::lock_guard workerLock(worker.mutex);
          worker.queue.moveFront(worker.queue.size(), rescued);
        }
        if (WorkItem* item = worker.next.exchange(nullptr, std::memory_order_acquire)) {
          rescued.pushBack(item);
        }
        // Relinked newest first, as the stack holds them, so that takers run them in order.
        WorkItem* newest = nullptr;
        WorkItem* oldest = nullptr;
        while (WorkItem* item = rescued.popFront()) {
          item->nextWork = newest;
          newest = item;
          if (oldest == nullptr) oldest = item;
        }
        if (newest != nullptr) inject(newest, oldest);
      }
      bodyThreadFree = bodyThreadFree || slots < bodyThreads_;
      // Swept under waitingMutex_ whenever a cancellation came, even with no body waiting as
      // far as this thread has seen: see setBodyAside().
      const std::uint64_t cancellations = cancellationCount.load(std::memory_order_acquire);
      if (cancellations != cancellationsSeen) releaseCancelledBodies();
      cancellationsSeen = cancellations;
      const std::size_t waiting = waitingBodyCount_.load(std::memory_order_relaxed);
      lock.lock();
      const std::size_t queued = queuedWork();
      if (waiting != 0 && idleBodyThreads_ > 0) {
        wakeLocked(idle_.load(std::memory_order_relaxed));
      } else if (waiting != 0 && bodyThreadFree) {
        spawnExtra(std::min(waiting, kMaxSpawnPerTick), false);
      }
      if (queued == 0) continue;
      if (idle_.load(std::memory_order_relaxed) > wakeTokens_) {
        ++wakeTokens_;
        searching_.fetch_add(1, std::memory_order_seq_cst);
        sleepCv_.notify_one();
      } else if (!progress) {
        spawnExtra(std::min(queued, kMaxSpawnPerTick), !stepThreadFree);
      }
    }
  }

  // Called by the monitor only: starts up to `count` threads in the lowest free slots, the
  // first of them in a step slot if `stepFirst`. A failure to create a thread leaves the pool as
  // it is.
  void spawnExtra(std::size_t count, bool stepFirst) noexcept {
    if (stepFirst && count > 0) {
      for (std::size_t i = bodyThreads_; i < maxThreads_; ++i) {
        if (workers_[i].alive.load(std::memory_order_acquire)) continue;
        if (!startInSlot(i)) return;
        --count;
        break;
      }
    }
    for (std::size_t i = coreThreads_; i < maxThreads_ && count > 0; ++i) {
      if (workers_[i].alive.load(std::memory_order_acquire)) continue;
      if (!startInSlot(i)) return;
      --count;
    }
  }

  bool startInSlot(std::size_t i) noexcept {
    if (i >= slotCount_.load(std::memory_order_relaxed)) {
      slotCount_.store(i + 1, std::memory_order_release);
    }
    try {
      startWorker(workers_[i]);
    } catch (...) {
      return false;
    }
    return true;
  }

  const unsigned coreThreads_;
  const std::size_t maxThreads_;
  const std::size_t bodyThreads_;  // slots [0, bodyThreads_) run bodies, the rest steps only
  const std::unique_ptr<Worker[]> workers_;
  std::atomic<std::size_t> slotCount_{0};  // workers_[0, slotCount_) have ever been used

  // The shared queue: a stack of items from outside the pool, newest first, linked through
  // nextWork (see the class comment).
  alignas(64) std::atomic<WorkItem*> injected_{nullptr};

  alignas(64) std::atomic<std::size_t> alive_{0};
  std::atomic<std::size_t> idle_{0};       // changed under sleepMutex_
  std::atomic<std::size_t> searching_{0};  // workers looking for work without having parked
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;
  std::size_t wakeTokens_ = 0;  // guarded by sleepMutex_
  std::condition_variable monitorCv_;
  bool monitorParked_ = false;       // guarded by sleepMutex_
  std::size_t idleBodyThreads_ = 0;  // guarded by sleepMutex_: body threads parked

  // Bodies set aside by step threads, oldest first (see the class comment).
  alignas(64) std::atomic<std::size_t> waitingBodyCount_{0};  // written under waitingMutex_
  std::mutex waitingMutex_;
  WorkList waitingBodies_;  // guarded by waitingMutex_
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

void noteCancellation() noexcept { cancellationCount.fetch_add(1, std::memory_order_release); }

}  // namespace Concurrency::details

namespace Concurrency {

std::uint64_t fork_generation() noexcept {
  return details::forkGeneration.load(std::memory_order_relaxed);
}

}  // namespace Concurrency
