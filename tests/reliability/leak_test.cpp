#include "threadmanager/utils/task.h"

// Every byte that a Task or a manager allocates comes back once its jobs have ended and its
// timeout has passed: the timer, the call block and every state of the chain are freed by the
// end of the delay, not at exit. This executable links the heap meter (support/heap_meter.h),
// and compares the count after a run with the count before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Utils::Task;
using Utils::TaskType;
using Utils::ThreadManager;
using Live = Concurrency::testing::Live;

using waiting::kPatience;

Live live() { return Concurrency::testing::liveHeap(); }

// What a run may leave behind for good is memory that the layer allocates once and keeps: the
// timer service's heap and its list of timers due at once keep the size of their largest burst
// (32 bytes a timer each), and a thread that the pool adds under load keeps its start-up block
// until it retires. Such growth moves the bytes but hardly the blocks, since a vector that grows
// frees its old buffer. So the blocks are held to a tight slack, which one block lost per hundred
// Tasks would exceed, and the bytes to a loose one.
constexpr Live kSlack = {32, 256 * 1024};

// Polls until the counts are back within the slack of `baseline`; the counts on return.
Live waitUntilReturned(Live baseline) {
  const auto giveUp = Clock::now() + kPatience;
  for (;;) {
    const Live left = live() - baseline;
    if ((left.blocks <= kSlack.blocks && left.bytes <= kSlack.bytes) || Clock::now() > giveUp) {
      return live();
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until every timer of a round is due (`due`) and the frees that their firing starts have
// ended, seen as the counts staying put; returns the counts then. A warm-up round ends here, so
// that what it still frees does not blur the next round's baseline.
Live settled(Clock::time_point due) {
  std::this_thread::sleep_until(due);
  const auto giveUp = Clock::now() + kPatience;
  Live last = live();
  for (int steady = 0; steady < 5 && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
    const Live now = live();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

struct JobFailure : std::runtime_error {
  JobFailure() : std::runtime_error("job failure") {}
};

// The ways a job can end: it returns, throws, or cancels itself, in turn; and one in a hundred
// waits for its timeout's cancellation and then ends itself (few, since each holds a thread of
// the task library until then).
Utils::Job jobOfKind(int index) {
  if (index % 100 != 99) {
    switch (index % 3) {
      case 0:
        return [] {};
      case 1:
        return [] { throw JobFailure(); };
      default:
        return [] { Concurrency::cancel_current_task(); };
    }
  }
  return [] {
    const auto giveUp = Clock::now() + kPatience;
    while (!Concurrency::is_task_cancellation_requested() && Clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    Concurrency::cancel_current_task();
  };
}

// Builds `count` Tasks, waits until each is done, and drops them. Returns the moment the last
// was built; `held`, when given, receives what building them took.
Clock::time_point runTasks(int count, int timeoutSeconds, Live* held = nullptr) {
  const Live before = live();
  std::vector<Task> tasks;
  tasks.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) tasks.emplace_back(i, jobOfKind(i), timeoutSeconds);
  const auto built = Clock::now();
  if (held != nullptr) *held = live() - before;
  const auto giveUp = built + kPatience;
  for (const Task& task : tasks) {
    while (!task.isDone() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  }
  return built;
}

void expectWithinSlack(Live left) {
  EXPECT_LE(left.blocks, kSlack.blocks) << left.blocks << " blocks left";
  EXPECT_LE(left.bytes, kSlack.bytes) << left.bytes << " bytes left";
}

class TaskMemory : public testing::TestWithParam<int> {};

// A warm-up round twice as large grows what the layer keeps for good (its threads, the timer
// service's heap and its list of timers due at once); the measured round must then return what
// it took.
TEST_P(TaskMemory, EveryBlockOfATaskReturnsOnceItsTimeoutHasPassed) {
  constexpr int kTasks = 4000;
  const int timeoutSeconds = GetParam();
  const auto warmUpBuilt = runTasks(2 * kTasks, timeoutSeconds);
  const Live baseline = settled(warmUpBuilt + std::chrono::seconds(timeoutSeconds));

  Live held{};
  runTasks(kTasks, timeoutSeconds, &held);
  const Live left = waitUntilReturned(baseline) - baseline;
  expectWithinSlack(left);
  EXPECT_GE(held.blocks, kTasks);
  std::cout << "[ figures  ] memory: " << kTasks << " Tasks with a " << timeoutSeconds
            << " s timeout took " << held.bytes / kTasks << " bytes in "
            << static_cast<double>(held.blocks) / kTasks << " blocks each when built; "
            << left.blocks << " blocks and " << left.bytes
            << " bytes left once their timeout had passed\n";
}

INSTANTIATE_TEST_SUITE_P(Timeouts, TaskMemory, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::to_string(param.param) + "Seconds";
                         });

// The same for a manager: its tables, jobs, worker threads and Tasks, whether it drains its
// work or is destroyed with jobs still pending and running.
TEST(ManagerMemory, EveryBlockReturnsOnceTheManagerIsGoneAndTheTimeoutsHavePassed) {
  constexpr int kJobs = 400;
  constexpr int kTimeoutSeconds = 1;
  // Runs `jobs` jobs through a manager and destroys it, once they have all run or at once;
  // returns the moment the destructor returned, after which no Task is built.
  const auto runManager = [](int jobs, bool drain) {
    std::atomic<int> ran{0};
    {
      ThreadManager manager(false, kTimeoutSeconds);
      for (int i = 0; i < jobs; ++i) {
        manager.addTask(
            i % 3 == 0 ? TaskType::Important : TaskType::Normal,
            [&ran](const std::string& label) {
              if (!label.empty()) ran.fetch_add(1);
            },
            std::string(100, 'x'));  // an argument of its own on the heap
      }
      const auto giveUp = Clock::now() + kPatience;
      while (drain && ran.load() < jobs && Clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return Clock::now();
  };
  constexpr auto kTimeout = std::chrono::seconds(kTimeoutSeconds);
  Live baseline = settled(runManager(2 * kJobs, true) + kTimeout);
  const auto drained = runManager(kJobs, true);
  {
    SCOPED_TRACE("after a drain");
    expectWithinSlack(waitUntilReturned(baseline) - baseline);
  }
  baseline = settled(drained + kTimeout);
  runManager(kJobs, false);
  SCOPED_TRACE("after an early end");
  expectWithinSlack(waitUntilReturned(baseline) - baseline);
}

// Quick jobs under a long timeout: once they have ended, what their timeouts held is gone, after
// waitUntilIdle() and after the manager, long before the timeout: memory follows the jobs
// alive, not the timeout. A steady flow of jobs under an hour's timeout would otherwise keep an
// hour of them.
TEST(ManagerMemory, QuickJobsUnderALongTimeoutHoldNothingOnceTheyHaveEnded) {
  constexpr int kJobs = 200'000;
  constexpr int kTimeoutSeconds = 3600;
  constexpr int kWarmUpJobs = 1000;
  const auto runJobs = [](int jobs, Live* afterIdle) {
    ThreadManager manager(false, kTimeoutSeconds);
    for (int i = 0; i < jobs; ++i) manager.addTask(TaskType::Normal, [] {});
    manager.waitUntilIdle();
    if (afterIdle != nullptr) *afterIdle = waitUntilReturned(*afterIdle);
  };
  runJobs(kWarmUpJobs, nullptr);
  const Live baseline = settled(Clock::now());
  Live afterIdle = baseline;
  runJobs(kJobs, &afterIdle);
  const Live afterManager = waitUntilReturned(baseline);
  std::cout << "[ figures  ] " << kJobs << " quick jobs under a " << kTimeoutSeconds
            << " s timeout: " << (afterIdle - baseline).bytes / 1024 << " KiB held after "
            << "waitUntilIdle(), " << (afterManager - baseline).bytes / 1024
            << " KiB after the manager\n";
  {
    SCOPED_TRACE("after waitUntilIdle()");
    expectWithinSlack(afterIdle - baseline);
  }
  SCOPED_TRACE("after the manager");
  expectWithinSlack(afterManager - baseline);
}

// The count itself: a state counts from when it is made until it is freed, so a second run
// neither hides a state that is still held nor shows a freed one as held. The states are made
// on this thread and freed on another, as a task's state is.
TEST(LiveCount, CountsAHeldStateOnceAndAFreedOneNotAtAll) {
  using Concurrency::internal::CancelState;
  using Concurrency::internal::makeRef;
  constexpr std::size_t kStates = 1000;
  std::vector<CancelState*> states;
  states.reserve(kStates);  // before the baseline: only the states move the count
  const auto make = [&states] {
    while (states.size() < kStates) states.push_back(makeRef<CancelState>().detach());
  };
  const auto releaseElsewhere = [&states] {
    std::thread([&states] {
      for (CancelState* state : states) state->release();
    }).join();
    states.clear();
  };
  make();
  releaseElsewhere();  // whatever a first use sets up is in the baseline
  const Live baseline = live();

  make();
  EXPECT_EQ((live() - baseline).blocks, static_cast<std::int64_t>(kStates));
  releaseElsewhere();
  EXPECT_EQ(live() - baseline, (Live{0, 0}));

  make();
  EXPECT_EQ((live() - baseline).blocks, static_cast<std::int64_t>(kStates));
  CancelState* const held = states.back();
  states.pop_back();
  releaseElsewhere();
  const Live left = live() - baseline;
  EXPECT_EQ(left.blocks, 1);
  EXPECT_GE(left.bytes, static_cast<std::int64_t>(sizeof(CancelState)));
  held->release();
  EXPECT_EQ(live() - baseline, (Live{0, 0}));
}

}  // namespace
