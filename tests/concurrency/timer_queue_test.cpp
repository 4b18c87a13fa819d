#include "concurrency/internal/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Concurrency::details::armingNow;
using Concurrency::details::TimerClock;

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

}  // namespace
