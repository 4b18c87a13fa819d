#include "concurrency/internal/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Concurrency::details::armingNow;
using Concurrency::details::RefPtr;
using Concurrency::details::TimerClock;
using Concurrency::details::TimerEntry;
using Concurrency::details::WorkItem;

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

// Several threads read the arming clock between two steady clock reads, for long enough that
// its anchor is replaced and its scale measured many times over: no reading comes before the
// read that preceded it (a due time counted from it would fire early), and none is far behind
// the read that followed it.
TEST(ArmingNow, NeverPrecedesTheSteadyClockAndKeepsCloseBehindIt) {
  constexpr int kThreads = 4;
  constexpr auto kSpan = 50ms;
  struct Result {
    long readings = 0;
    long early = 0;
    TimerClock::duration worstLate{0};
  };
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&result = results[static_cast<std::size_t>(t)], kSpan] {
      const auto end = TimerClock::now() + kSpan;
      for (auto before = TimerClock::now(); before < end; before = TimerClock::now()) {
        const auto reading = armingNow();
        const auto after = TimerClock::now();
        ++result.readings;
        if (reading < before) ++result.early;
        result.worstLate = std::max(result.worstLate, reading - after);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Result& result : results) {
    EXPECT_GT(result.readings, 0);
    EXPECT_EQ(result.early, 0);
    EXPECT_LE(result.worstLate, TimerClock::duration(1ms));
  }
}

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
    Concurrency::details::arm(entry.dueAt, RefPtr<TimerEntry>::share(&entry), 1);
  }
  {
    std::unique_lock lock(calls.mutex);
    if (!calls.counted.wait_for(lock, 20s, [&] { return calls.count == kEntries; })) {
      const int count = calls.count;
      lock.unlock();
      for (NotingEntry& entry : entries) static_cast<void>(Concurrency::details::disarm(entry));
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
