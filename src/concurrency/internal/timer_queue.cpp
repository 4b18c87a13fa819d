#include "concurrency/internal/timer_queue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Concurrency::details {
namespace {

// The layer's one timer service: a min-heap of due times and one thread that sleeps until the
// earliest. The heap is 4-ary: half the levels of a binary one, so a pop moves half as many
// entries (each move writes the moved timer's heapSlot, a cache miss into another timer), at
// the price of comparing four children per level, which sit in one or two cache lines. Arming wakes
// the thread only when the new entry is due before everything armed, so arming many timers costs
// one heap push each. Each entry knows its slot in the heap, so a timer that is stopped or deleted
// leaves at once instead of staying until its due time. Created on first use and never destroyed,
// like the pool, so that a timer armed at exit never meets a destroyed service.
class TimerQueue {
 public:
  TimerQueue() {
    std::thread([this] { run(); }).detach();
  }

  void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    const std::size_t slot = entry->heapSlot;
    if (slot == TimerEntry::kNotArmed) {
      heap_.push_back(Armed{when, sequence_++, generation, std::move(entry)});
      siftUp(heap_.size() - 1);
    } else {
      heap_[slot].when = when;
      heap_[slot].sequence = sequence_++;
      heap_[slot].generation = generation;
      siftDown(siftUp(slot));
    }
    if (sleeping_ && heap_.front().when == when) wake_.notify_one();
  }

  RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept {
    std::lock_guard lock(mutex_);
    if (entry.heapSlot == TimerEntry::kNotArmed) return {};
    return removeAt(entry.heapSlot);
  }

 private:
  struct Armed {
    TimerClock::time_point when;
    std::uint64_t sequence;  // keeps timers due at the same moment in arming order
    std::uint64_t generation;
    RefPtr<TimerEntry> entry;
  };

  static constexpr std::size_t kArity = 4;

  [[nodiscard]] static bool earlier(const Armed& a, const Armed& b) noexcept {
    return a.when != b.when ? a.when < b.when : a.sequence < b.sequence;
  }

  // The heap helpers need mutex_ held. Each keeps every entry's heapSlot true.
  void place(std::size_t slot, Armed armed) noexcept {
    armed.entry->heapSlot = slot;
    heap_[slot] = std::move(armed);
  }

  std::size_t siftUp(std::size_t slot) noexcept {
    Armed moving = std::move(heap_[slot]);
    while (slot > 0) {
      const std::size_t parent = (slot - 1) / kArity;
      if (!earlier(moving, heap_[parent])) break;
      place(slot, std::move(heap_[parent]));
      slot = parent;
    }
    place(slot, std::move(moving));
    return slot;
  }

  void siftDown(std::size_t slot) noexcept {
    Armed moving = std::move(heap_[slot]);
    for (;;) {
      const std::size_t first = kArity * slot + 1;
      if (first >= heap_.size()) break;
      const std::size_t end = std::min(first + kArity, heap_.size());
      std::size_t child = first;
      for (std::size_t other = first + 1; other < end; ++other) {
        if (earlier(heap_[other], heap_[child])) child = other;
      }
      if (!earlier(heap_[child], moving)) break;
      place(slot, std::move(heap_[child]));
      slot = child;
    }
    place(slot, std::move(moving));
  }

  RefPtr<TimerEntry> removeAt(std::size_t slot) noexcept {
    Armed removed = std::move(heap_[slot]);
    removed.entry->heapSlot = TimerEntry::kNotArmed;
    Armed last = std::move(heap_.back());
    heap_.pop_back();
    if (slot < heap_.size()) {
      place(slot, std::move(last));
      siftDown(siftUp(slot));
    }
    return std::move(removed.entry);
  }

  void run() {
    std::vector<Armed> fired;
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      if (heap_.empty()) {
        wake_.wait(lock);
      } else if (const auto next = heap_.front().when; next > TimerClock::now()) {
        wake_.wait_until(lock, next);  // a copy: arming while asleep may move the heap's storage
      }
      sleeping_ = false;
      const auto now = TimerClock::now();
      while (!heap_.empty() && heap_.front().when <= now) {
        const std::uint64_t generation = heap_.front().generation;
        RefPtr<TimerEntry> entry = removeAt(0);
        fired.push_back(Armed{now, 0, generation, std::move(entry)});
      }
      if (fired.empty()) continue;
      lock.unlock();
      WorkItem* newest = nullptr;
      WorkItem* oldest = nullptr;
      for (Armed& armed : fired) {
        WorkItem* item = armed.entry->due(armed.generation);
        if (item == nullptr) continue;
        item->nextWork = newest;
        newest = item;
        if (oldest == nullptr) oldest = item;
      }
      if (newest != nullptr) scheduleBatch(newest, oldest);
      fired.clear();  // drops the service's references outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Armed> heap_;     // guarded by mutex_; a min-heap by (when, sequence)
  std::uint64_t sequence_ = 0;  // guarded by mutex_
  bool sleeping_ = false;       // guarded by mutex_
};

TimerQueue& timerQueue() {
  static TimerQueue* const queue = new TimerQueue();
  return *queue;
}

}  // namespace

void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
  timerQueue().arm(when, std::move(entry), generation);
}

RefPtr<TimerEntry> disarm(TimerEntry& entry) noexcept { return timerQueue().disarm(entry); }

}  // namespace Concurrency::details
