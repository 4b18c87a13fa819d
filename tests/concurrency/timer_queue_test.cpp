#include "threadmanager/concurrency/internal/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Concurrency::internal::RefPtr;
using Concurrency::internal::TimerClock;
using Concurrency::internal::TimerEntry;
using Concurrency::internal::WorkItem;

// The calls the timer thread has made, counted under a mutex.
struct Calls {
  std::mutex mutex;
  std::condition_variable counted;
  int count = 0;  // guarded by mutex
};

// An entry that notes when the timer thread called it, on that thread: no pool between the
// firing and the note. The service's reference goes before the call is counted, and nobody waits
// on the count, so once the test has seen every call counted, no thread touches an entry.
class NotingEntry final : public TimerEntry {
 public:
  explicit NotingEntry(Calls& calls) : calls_(calls) {}
  NotingEntry(const NotingEntry&) = delete;
  NotingEntry& operator=(const NotingEntry&) = delete;
  ~NotingEntry() = default;

  [[nodiscard]] WorkItem* due(std::uint64_t) noexcept override {
    calledAt = TimerClock::now();
    release();  // the service's reference, which due() takes over
    std::lock_guard lock(calls_.mutex);
    ++calls_.count;
    calls_.counted.notify_all();
    return nullptr;
  }

  TimerClock::time_point dueAt;
  TimerClock::time_point calledAt;  // written on the timer thread before the call is counted

 protected:
  void lastReleased() noexcept override {}  // the test owns its entries

 private:
  Calls& calls_;
};

// Due times late in a tick of the timer wheel (2^16 ns), each in a tick of its own: a wheel
// that rounds a due time to the start of its tick fires those tens of microseconds early, more
// than the timer thread takes to wake. None may be called before its due time.
TEST(TimerService, CallsNoEntryBeforeItsDueTime) {
  constexpr std::int64_t kTickNs = std::int64_t{1} << 16;
  constexpr std::int64_t kLateInTickNs = kTickNs - 2'000;
  constexpr int kEntries = 200;
  Calls calls;
  std::deque<NotingEntry> entries;
  const std::int64_t firstTick = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     (TimerClock::now() + 5ms).time_since_epoch())
                                     .count() /
                                 kTickNs;
  for (int i = 0; i < kEntries; ++i) {
    NotingEntry& entry = entries.emplace_back(calls);
    // Every third tick, so that the thread sleeps between them.
    entry.dueAt = TimerClock::time_point(std::chrono::duration_cast<TimerClock::duration>(
        std::chrono::nanoseconds((firstTick + 3 * i) * kTickNs + kLateInTickNs)));
    Concurrency::internal::arm(entry.dueAt, RefPtr<TimerEntry>::share(&entry), 1);
  }
  {
    std::unique_lock lock(calls.mutex);
    if (!calls.counted.wait_for(lock, 20s, [&] { return calls.count == kEntries; })) {
      const int count = calls.count;
      lock.unlock();
      for (NotingEntry& entry : entries) static_cast<void>(Concurrency::internal::disarm(entry));
      FAIL() << "only " << count << " of " << kEntries << " entries were called";
    }
  }
  int early = 0;
  TimerClock::duration earliest{0};
  for (const NotingEntry& entry : entries) {
    if (entry.calledAt < entry.dueAt) ++early;
    earliest = std::min(earliest, entry.calledAt - entry.dueAt);
  }
  EXPECT_EQ(early, 0) << "the earliest came "
                      << std::chrono::duration_cast<std::chrono::microseconds>(-earliest).count()
                      << " us before its due time";
}

}  // namespace
