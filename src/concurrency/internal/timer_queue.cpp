#include "threadmanager/concurrency/internal/timer_queue.h"

// The timer service: one thread, a wheel of ticks and a heap of far timers, which fires every
// timer of the layer and hands the deliveries to the pool.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/internal/process_service.h"
#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/scheduler.h"

namespace Concurrency::internal {
namespace {

// A tick of the wheel: 2^kTickShift nanoseconds. A timer fires at the start of the first tick
// that begins at or after its due time, so the wheel alone makes it late by less than one tick.
constexpr int kTickShift = 16;
// Slots of the wheel, one tick each: a horizon of kSlots ticks, a few seconds. Timers due
// later wait in the heap of far timers until they come within the horizon.
constexpr std::size_t kSlots = std::size_t{1} << 15;
constexpr std::size_t kSlotMask = kSlots - 1;
// Timers fired or moved from the heap into the wheel in one round under the lock. Bounding it
// keeps arming threads from waiting behind a large burst, and lets the pool start on the
// first deliveries of a burst while the timer thread takes out the rest.
constexpr std::size_t kMaxRound = 512;
// Deliveries in one relay (see deliver()): long enough that the pool's shared queues see few
// items, short enough that a round of a burst spreads over the workers. Each relay may wake a
// parked worker, which costs the timer thread far more than a delivery: relays too short keep
// it waking workers during a burst instead of firing timers, and it falls behind the due
// times.
constexpr std::size_t kRelay = 128;
// The timer thread's timer slack, in ns (see run()).
constexpr std::chrono::nanoseconds kTimerSlack{1000};
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

[[nodiscard]] std::int64_t nanosOf(TimerClock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first tick that begins at or after `when`: a timer in it is due once the tick has begun.
[[nodiscard]] std::int64_t dueTick(TimerClock::time_point when) noexcept {
  return (nanosOf(when) + (std::int64_t{1} << kTickShift) - 1) >> kTickShift;
}

// The last tick that has begun by `now`.
[[nodiscard]] std::int64_t tickAt(TimerClock::time_point now) noexcept {
  return nanosOf(now) >> kTickShift;
}

[[nodiscard]] TimerClock::time_point fromNanos(std::int64_t ns) noexcept {
  return TimerClock::time_point(
      std::chrono::duration_cast<TimerClock::duration>(std::chrono::nanoseconds(ns)));
}

[[nodiscard]] TimerClock::time_point startOf(std::int64_t tick) noexcept {
  return fromNanos(tick << kTickShift);
}

// Which slots of the wheel hold timers: one bit a slot, and one summary bit a word, so that
// finding the next armed slot reads a few words however sparse the wheel is.
class SlotBits {
 public:
  void set(std::size_t slot) noexcept {
    words_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    summary_[slot / 4096] |= std::uint64_t{1} << (slot / 64 % 64);
  }

  void clear(std::size_t slot) noexcept {
    std::uint64_t& word = words_[slot / 64];
    word &= ~(std::uint64_t{1} << (slot % 64));
    if (word == 0) summary_[slot / 4096] &= ~(std::uint64_t{1} << (slot / 64 % 64));
  }

  // How many slots after `from`, going round, the first set one is (0: `from` itself);
  // kSlots when none is set.
  [[nodiscard]] std::size_t distanceToNext(std::size_t from) const noexcept {
    std::size_t found = firstFrom(from);
    if (found != kSlots) return found - from;
    found = firstFrom(0);
    return found < from ? found + kSlots - from : kSlots;
  }

 private:
  static constexpr std::size_t kWords = kSlots / 64;
  static constexpr std::size_t kSummaryWords = kWords / 64;

  // The first set slot at or after `from`, without going round; kSlots when none.
  [[nodiscard]] std::size_t firstFrom(std::size_t from) const noexcept {
    std::size_t word = from / 64;
    if (const std::uint64_t bits = words_[word] & (~std::uint64_t{0} << (from % 64))) {
      return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    ++word;
    if (word == kWords) return kSlots;
    std::size_t group = word / 64;
    std::uint64_t words = summary_[group] & (~std::uint64_t{0} << (word % 64));
    while (words == 0) {
      if (++group == kSummaryWords) return kSlots;
      words = summary_[group];
    }
    word = group * 64 + static_cast<std::size_t>(std::countr_zero(words));
    return word * 64 + static_cast<std::size_t>(std::countr_zero(words_[word]));
  }

  std::array<std::uint64_t, kWords> words_{};
  std::array<std::uint64_t, kSummaryWords> summary_{};
};

// The layer's one timer service: a hashed timing wheel of fine ticks for the timers due within
// its horizon, a 4-ary min-heap for the few due later, and one thread that sleeps until the
// next armed tick.
//
// The wheel makes every operation on a near timer O(1): arming appends the entry to its tick's
// slot, a doubly linked list through the entries themselves, and disarming unlinks it, so a
// timer that is stopped or deleted leaves at once instead of staying until its due time.
// Firing takes a slot's list as it stands; unlike popping a heap, it writes into no other
// timer, so the one thread fires a burst of timers as fast as they can be armed. A far timer
// waits in the heap (its entry knows its slot there, for disarming) and moves into the wheel
// once its tick comes within the horizon, which is seconds before it is due, so that the cost
// of the heap is paid ahead of time, in bounded rounds between firings.
//
// Arming wakes the thread only when the new timer is due before the tick it sleeps until, so
// arming many timers costs no wake each. Created on first use and never destroyed, like the
// pool, so that a timer armed at exit never meets a destroyed service.
class TimerQueue {
 public:
  TimerQueue() : current_(tickAt(TimerClock::now())) {
    std::thread([this] { run(); }).detach();
  }

  // Throws std::bad_alloc, with nothing changed, when the heap of far timers cannot grow.
  void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
    const Lock lock(*this);
    if (threadless_) startThreadInChild();
    // The only allocation of an arming, made first: insert() must not fail half-way, with the
    // entry marked far but missing from the heap and the service's reference gone.
    if (far_.size() == far_.capacity()) far_.reserve(std::max<std::size_t>(64, 2 * far_.size()));
    // Nothing is armed: the thread may have slept through many ticks since it last looked.
    if (wakeTick_ == kNever) current_ = std::max(current_, tickAt(TimerClock::now()));
    const std::int64_t tick = std::max(dueTick(when), current_);
    TimerEntry* armed = entry.get();
    if (armed->place == TimerEntry::Place::none) {
      static_cast<void>(entry.detach());  // the service's reference, until it fires or leaves
    } else {
      take(*armed);
    }
    armed->armedGeneration = generation;
    armed->armedTick = tick;
    const std::int64_t wakeTick = insert(*armed);
    if (wakeTick < wakeTick_) {
      wakeTick_ = wakeTick;
      if (sleeping_) wake_.notify_one();
    }
  }

  RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept {
    const Lock lock(*this);
    if (entry.place == TimerEntry::Place::none) return {};
    take(entry);
    return RefPtr<TimerEntry>::adopt(&entry);
  }

  // Around a fork, on the forking thread: the lock is held across it, so that the child
  // inherits the service whole, with no thread of the parent's in the middle of changing it.
  void holdAcrossFork() TM_ACQUIRE(mutex_, timerServiceLock) { lockAll(); }
  void releaseInParent() TM_RELEASE(mutex_, timerServiceLock) { unlockAll(); }

  // In the child, which has no timer thread and none of the parent's tasks: every timer the
  // parent had armed is disarmed unfired, and the service's references to them go, so that a
  // parent's timer destroyed in the child waits for no arming; the round the parent's timer
  // thread was delivering stays with it. The next arming starts a thread. Memory writes, atomic
  // releases and futex wakes only, which are async-signal-safe; the condition variable starts
  // anew, since it may count the parent's sleeping timer thread as a waiter.
  void restartInChild() noexcept TM_RELEASE(mutex_, timerServiceLock) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      while (TimerEntry* entry = slots_[slot].front()) {
        take(*entry);
        entry->release();
      }
    }
    for (const Far& far : far_) {
      far.entry->place = TimerEntry::Place::none;
      far.entry->release();
    }
    far_.clear();
    fired_.clear();
    delivering_.clear();
    wakeTick_ = kNever;
    sleeping_ = false;
    threadless_ = true;
    std::construct_at(&wake_);
    unlockAll();
  }

 private:
  // Holds mutex_, and with it the entries' bookkeeping (timerServiceLock).
  class TM_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(TimerQueue& queue) TM_ACQUIRE(queue.mutex_, timerServiceLock)
        : lock_(queue.mutex_) {}
    ~Lock() TM_RELEASE() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() TM_ACQUIRE() { lock_.lock(); }
    void unlock() TM_RELEASE() { lock_.unlock(); }
    [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_.native(); }

   private:
    Base::MutexLock lock_;
  };

  // The lock and its name for the analysis, across a fork, where no scope holds them.
  void lockAll() TM_ACQUIRE(mutex_, timerServiceLock) TM_NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
  }
  void unlockAll() TM_RELEASE(mutex_, timerServiceLock) TM_NO_THREAD_SAFETY_ANALYSIS {
    mutex_.unlock();
  }

  // The thread waits for the lock before its first round. Throws std::system_error, with
  // nothing changed, when the thread cannot be made.
  void startThreadInChild() TM_REQUIRES(mutex_, timerServiceLock) {
    std::thread([this] { run(); }).detach();
    threadless_ = false;
  }

  struct Far {
    std::int64_t tick;
    std::uint64_t sequence;  // keeps far timers of one tick in arming order
    TimerEntry* entry;
  };

  struct Fired {
    TimerEntry* entry;  // with the service's reference, passed on to due()
    std::uint64_t generation;
  };

  static constexpr std::size_t kArity = 4;

  // Puts `entry`, whose armedTick is at or after current_, into the wheel or the heap; returns
  // the tick at which the timer thread must next look because of it.
  std::int64_t insert(TimerEntry& entry) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    if (entry.armedTick < current_ + static_cast<std::int64_t>(kSlots)) {
      link(entry);
      return entry.armedTick;
    }
    entry.place = TimerEntry::Place::far;
    far_.push_back(Far{entry.armedTick, sequence_++, &entry});
    siftUp(far_.size() - 1);
    return migrationTick(entry.armedTick);
  }

  // The tick at which a far timer of tick `tick` comes within the horizon.
  static std::int64_t migrationTick(std::int64_t tick) noexcept {
    return tick - static_cast<std::int64_t>(kSlots) + 1;
  }

  void link(TimerEntry& entry) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    const std::size_t slot = static_cast<std::size_t>(entry.armedTick) & kSlotMask;
    entry.place = TimerEntry::Place::wheel;
    if (slots_[slot].empty()) bits_.set(slot);
    slots_[slot].pushBack(entry);
  }

  // Takes `entry` out of the wheel or the heap; the service's reference stays with the caller.
  void take(TimerEntry& entry) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    if (entry.place == TimerEntry::Place::far) {
      removeAt(entry.heapSlot);
    } else {
      const std::size_t slot = static_cast<std::size_t>(entry.armedTick) & kSlotMask;
      slots_[slot].erase(entry);
      if (slots_[slot].empty()) bits_.clear(slot);
    }
    entry.place = TimerEntry::Place::none;
  }

  [[nodiscard]] static bool earlier(const Far& a, const Far& b) noexcept {
    return a.tick != b.tick ? a.tick < b.tick : a.sequence < b.sequence;
  }

  // The heap helpers keep every far entry's heapSlot true.
  void place(std::size_t slot, Far far) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    far.entry->heapSlot = slot;
    far_[slot] = far;
  }

  std::size_t siftUp(std::size_t slot) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    const Far moving = far_[slot];
    while (slot > 0) {
      const std::size_t parent = (slot - 1) / kArity;
      if (!earlier(moving, far_[parent])) break;
      place(slot, far_[parent]);
      slot = parent;
    }
    place(slot, moving);
    return slot;
  }

  void siftDown(std::size_t slot) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    const Far moving = far_[slot];
    for (;;) {
      const std::size_t first = kArity * slot + 1;
      if (first >= far_.size()) break;
      const std::size_t end = std::min(first + kArity, far_.size());
      std::size_t child = first;
      for (std::size_t other = first + 1; other < end; ++other) {
        if (earlier(far_[other], far_[child])) child = other;
      }
      if (!earlier(far_[child], moving)) break;
      place(slot, far_[child]);
      slot = child;
    }
    place(slot, moving);
  }

  void removeAt(std::size_t slot) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    const Far last = far_.back();
    far_.pop_back();
    if (slot < far_.size()) {
      place(slot, last);
      siftDown(siftUp(slot));
    }
  }

  // Fires the armed ticks up to `nowTick` in order, at most `budget` timers, into fired_;
  // returns what is left of the budget. current_ moves past every tick emptied.
  std::size_t fire(std::int64_t nowTick, std::size_t budget) noexcept
      TM_REQUIRES(mutex_, timerServiceLock) {
    while (budget > 0 && current_ <= nowTick) {
      const std::size_t ahead =
          bits_.distanceToNext(static_cast<std::size_t>(current_) & kSlotMask);
      if (ahead == kSlots || current_ + static_cast<std::int64_t>(ahead) > nowTick) {
        current_ = nowTick + 1;
        break;
      }
      current_ += static_cast<std::int64_t>(ahead);
      const std::size_t slot = static_cast<std::size_t>(current_) & kSlotMask;
      while (budget > 0 && !slots_[slot].empty()) {
        TimerEntry& entry = *slots_[slot].front();
        take(entry);
        fired_.push_back(Fired{&entry, entry.armedGeneration});
        --budget;
      }
      if (slots_[slot].empty()) ++current_;
    }
    return budget;
  }

  // Moves the far timers that have come within the horizon into the wheel, at most `budget`;
  // returns what is left of it.
  std::size_t migrate(std::size_t budget) noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    while (budget > 0 && !far_.empty() &&
           far_.front().tick < current_ + static_cast<std::int64_t>(kSlots)) {
      TimerEntry& entry = *far_.front().entry;
      removeAt(0);
      entry.armedTick = std::max(entry.armedTick, current_);
      link(entry);
      --budget;
    }
    return budget;
  }

  // The tick at which the thread must next look: the next armed slot, or the moment the
  // earliest far timer comes within the horizon.
  [[nodiscard]] std::int64_t nextTick() const noexcept TM_REQUIRES(mutex_, timerServiceLock) {
    std::int64_t next = kNever;
    const std::size_t ahead = bits_.distanceToNext(static_cast<std::size_t>(current_) & kSlotMask);
    if (ahead != kSlots) next = current_ + static_cast<std::int64_t>(ahead);
    if (!far_.empty()) next = std::min(next, migrationTick(far_.front().tick));
    return next;
  }

  // Each round fires what is due and moves what has come near, within one budget, and hands
  // the due timers to the pool outside the lock; a round that used its whole budget is
  // followed at once by another, and only a round with budget left ends in sleep.
  void run() {
    // Linux lets a sleep that ends at a deadline end late by its timer slack, to gather
    // wake-ups; for the thread whose every wake is some timer's due time the default slack is
    // most of the lateness a tick of the wheel leaves. A failure leaves the default.
    setTimerSlack(kTimerSlack);
    delivering_.reserve(kMaxRound);
    Lock lock(*this);
    fired_.reserve(kMaxRound);
    for (;;) {
      const std::int64_t nowTick = tickAt(TimerClock::now());
      const std::size_t left = migrate(fire(nowTick, kMaxRound));
      if (!fired_.empty()) {
        delivering_.swap(fired_);
        lock.unlock();
        deliver(delivering_);
        lock.lock();
        continue;
      }
      if (left == 0) continue;
      wakeTick_ = nextTick();
      sleeping_ = true;
      if (wakeTick_ == kNever) {
        wake_.wait(lock.native());
      } else {
        wake_.wait_until(lock.native(), startOf(wakeTick_));
      }
      sleeping_ = false;
    }
  }

  // Outside the lock: the entries' due() calls, and one batch to the pool. The deliveries go
  // in relays of kRelay, each relay one item of the batch whose deliveries pass on to one
  // another (see TimerEntry::relayNext): a worker runs a relay through without touching the
  // pool's shared queues, while the relays of a large round spread over the workers, which the
  // batch wakes together, one for each relay.
  static void deliver(std::vector<Fired>& fired) noexcept {
    IntrusiveList<WorkItem, &WorkItem::nextWork> relays;  // newest first, as scheduleBatch takes
    TimerEntry* last = nullptr;                           // the latest entry of the current relay
    std::size_t inRelay = 0;
    for (const Fired& f : fired) {
      WorkItem* item = f.entry->due(f.generation);
      if (item == nullptr) continue;
      if (inRelay == 0) {
        relays.pushFront(item);
      } else {
        last->relayNext = item;
      }
      last = f.entry;
      inRelay = (inRelay + 1) % kRelay;
    }
    if (!relays.empty()) scheduleBatch(relays.front(), relays.back(), relays.size());
    fired.clear();
  }

  Base::Mutex mutex_;
  std::condition_variable wake_;
  // Each its tick's timers, in the order they were armed.
  std::array<DoublyLinkedList<TimerEntry, &TimerEntry::slotLinks>, kSlots> slots_
      TM_GUARDED_BY(mutex_){};
  SlotBits bits_ TM_GUARDED_BY(mutex_);         // which slots hold timers
  std::int64_t current_ TM_GUARDED_BY(mutex_);  // the first tick not yet fired
  std::vector<Far> far_ TM_GUARDED_BY(mutex_);  // a min-heap by (tick, sequence)
  std::uint64_t sequence_ TM_GUARDED_BY(mutex_) = 0;
  std::vector<Fired> fired_ TM_GUARDED_BY(mutex_);  // the round's due timers
  // The timer thread's own: the round being delivered. A member, not a local of run(), so that
  // a leak checker that looks at the process as it exits finds it through the service.
  std::vector<Fired> delivering_;
  // The tick the thread sleeps until, or will when it next sleeps; an arming due earlier wakes
  // it and lowers this, so that later armings do not wake it again.
  std::int64_t wakeTick_ TM_GUARDED_BY(mutex_) = kNever;
  bool sleeping_ TM_GUARDED_BY(mutex_) = false;
  // In a forked child, until its first arming starts the thread.
  bool threadless_ TM_GUARDED_BY(mutex_) = false;
};

// The service of the process. A forked child keeps it, restarted (TimerQueue::restartInChild).
using ProcessTimerQueue = ProcessService<TimerQueue>;
[[maybe_unused]] const bool queueForkHandlers = ProcessTimerQueue::watchForks();

TimerQueue& timerQueue() { return ProcessTimerQueue::get(); }

}  // namespace

void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
  timerQueue().arm(when, std::move(entry), generation);
}

RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept { return timerQueue().disarm(entry); }

}  // namespace Concurrency::internal
