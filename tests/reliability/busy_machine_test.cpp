#include "threadmanager/utils/thread_manager.h"

// Quick jobs on a machine whose processors other programs also use: the test takes two of its
// processors, measures how long 200,000 quick jobs take there, idle, then gives 20,000 of the
// same jobs beside two processor-bound processes that share those two processors, and expects
// them to end within the idle time of the ten times as many. Beside the neighbours every hand-off
// from one thread to another that waits for a processor waits for a time slice: a manager whose
// jobs each need such hand-offs takes several times as long as that bound, while one whose jobs
// go on on the threads that run them loses about half its speed. It asserts no speed, only
// that ratio, with the margin that noise leaves a healthy run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>

#include "support/busy_processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using Utils::TaskType;
using Utils::ThreadManager;

void quickJob(int n) { asm volatile("" : : "r"(n) : "memory"); }

// Gives `jobs` quick jobs to a new manager, in both classes taking turns, and waits until all
// have ended; the time that took.
Clock::duration runQuickJobs(std::int64_t jobs) {
  const auto start = Clock::now();
  {
    ThreadManager manager(false, 10);
    for (std::int64_t i = 0; i < jobs; ++i) {
      manager.addTask(i % 2 == 0 ? TaskType::Normal : TaskType::Important, quickJob,
                      static_cast<int>(i));
    }
    manager.waitUntilIdle();
  }
  return Clock::now() - start;
}

TEST(BusyMachine, QuickJobsBesideTwoBusyProcessesEndWithinTheIdleTimeOfTenTimesAsMany) {
  if (!Concurrency::testing::confineToTwoProcessors())
    GTEST_SKIP() << "fewer than two processors to pin to";
  static_cast<void>(runQuickJobs(2'000));  // the pool's threads, and the heap, warmed up
  const Clock::duration idle = runQuickJobs(200'000);
  Clock::duration beside{};
  {
    const Concurrency::testing::BusyProcesses neighbours(2);
    ASSERT_EQ(neighbours.size(), 2U);
    beside = runQuickJobs(20'000);
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "200,000 jobs idle: " << ms(idle)
            << " ms; 20,000 beside two busy processes: " << ms(beside) << " ms\n";
  EXPECT_LE(beside, idle) << "the jobs beside the busy processes took " << ms(beside)
                          << " ms, ten times as many idle " << ms(idle) << " ms";
}

}  // namespace
