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
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Utils::TaskType;
using Utils::ThreadManager;

// Pins the process to the first two processors it may use; false when it has fewer. Made before
// any task of the library runs, so that the pool sizes itself for those two.
bool pinToTwoProcessors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
}

// Processor-bound processes that share the caller's processors until destroyed.
class BusyNeighbours {
 public:
  explicit BusyNeighbours(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        for (;;) {  // the child's whole life: only killing it ends the loop
          asm volatile("" ::: "memory");
        }
      }
      if (child > 0) children.push_back(child);
    }
  }
  BusyNeighbours(const BusyNeighbours&) = delete;
  BusyNeighbours& operator=(const BusyNeighbours&) = delete;
  ~BusyNeighbours() {
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);
  }
  [[nodiscard]] std::size_t started() const noexcept { return children.size(); }

 private:
  std::vector<pid_t> children;
};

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
  if (!pinToTwoProcessors()) GTEST_SKIP() << "fewer than two processors to pin to";
  static_cast<void>(runQuickJobs(2'000));  // the pool's threads, and the heap, warmed up
  const Clock::duration idle = runQuickJobs(200'000);
  Clock::duration beside{};
  {
    const BusyNeighbours neighbours(2);
    ASSERT_EQ(neighbours.started(), 2U);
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
