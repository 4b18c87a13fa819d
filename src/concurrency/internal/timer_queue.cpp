#include "concurrency/internal/timer_queue.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace Concurrency::details {
namespace {

// The layer's one timer service: a min-heap of due times and one thread that sleeps until the
// earliest. Arming wakes the thread only when the new entry is due before everything armed,
// so arming many timers costs one heap push each. Created on first use and never destroyed,
// like the pool, so that a timer armed at exit never meets a destroyed service.
class TimerQueue {
 public:
  TimerQueue() {
    std::thread([this] { run(); }).detach();
  }

  void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    const bool earliest = heap_.empty() || when < heap_.top().when;
    heap_.push(Armed{when, sequence_++, generation, std::move(entry)});
    if (earliest && sleeping_) wake_.notify_one();
  }

 private:
  struct Armed {
    TimerClock::time_point when;
    std::uint64_t sequence;  // keeps timers due at the same moment in arming order
    std::uint64_t generation;
    RefPtr<TimerEntry> entry;
  };
  struct Later {
    bool operator()(const Armed& a, const Armed& b) const noexcept {
      return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
    }
  };

  void run() {
    std::vector<Armed> fired;
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      if (heap_.empty()) {
        wake_.wait(lock);
      } else if (const auto next = heap_.top().when; next > TimerClock::now()) {
        wake_.wait_until(lock, next);  // a copy: arming while asleep may move the heap's storage
      }
      sleeping_ = false;
      const auto now = TimerClock::now();
      while (!heap_.empty() && heap_.top().when <= now) {
        // top() is const; the entry is moved out through a copy of the handle.
        fired.push_back(heap_.top());
        heap_.pop();
      }
      if (fired.empty()) continue;
      lock.unlock();
      for (Armed& armed : fired) armed.entry->due(armed.generation);
      fired.clear();  // drops the service's references outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Armed, std::vector<Armed>, Later> heap_;  // guarded by mutex_
  std::uint64_t sequence_ = 0;                                  // guarded by mutex_
  bool sleeping_ = false;                                       // guarded by mutex_
};

TimerQueue& timerQueue() {
  static TimerQueue* const queue = new TimerQueue();
  return *queue;
}

}  // namespace

void arm(TimerClock::time_point when, RefPtr<TimerEntry> entry, std::uint64_t generation) {
  timerQueue().arm(when, std::move(entry), generation);
}

}  // namespace Concurrency::details
