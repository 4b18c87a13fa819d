#include "threadmanager/utils/thread_manager.h"

// Once jobs have ended, the memory they used is back, however they were given and whichever
// thread gave them: what stays is the bounded amount that each thread's block cache keeps
// (threadmanager/concurrency/internal/block_cache.h). Unlike the leak test, this executable
// counts the heap with the caches at work (support/heap_meter.h), since what they keep is what
// is measured here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Concurrency::task;
using Concurrency::testing::kHeapIsMetered;
using Concurrency::testing::Live;
using Concurrency::testing::liveHeap;
using Utils::TaskType;
using Utils::ThreadManager;

// What the jobs may leave in use: every thread's cache at its bound, with room to spare for
// the bookkeeping that the layer keeps at the size of its largest burst (the timer service's
// heap, the tables' buckets).
constexpr std::int64_t kHeld = 2 * 1024 * 1024;

// Polls until what is in use is within kHeld of `baseline`, as the pool's threads hand back
// their last chains when they park; what is in use on return, over the baseline.
std::int64_t heldOver(Live baseline) {
  const auto giveUp = Clock::now() + waiting::kPatience;
  for (;;) {
    const std::int64_t held = (liveHeap() - baseline).bytes;
    if (held <= kHeld || Clock::now() > giveUp) return held;
    std::this_thread::sleep_for(10ms);
  }
}

ThreadManager::Settings quickJobs() {
  return {.timeout = std::chrono::seconds(3600), .busyPolling = false};
}

struct Way {
  const char* name;
  int jobs;
  // Gives `jobs` jobs to `manager` and waits until they have all ended.
  void (*run)(ThreadManager& manager, int jobs);
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

void submitDroppingHandles(ThreadManager& manager, int jobs) {
  for (int i = 0; i < jobs; ++i) (void)manager.submit(TaskType::Normal, [i] { return i; });
  manager.waitUntilIdle();
}

// Four threads submit at once, and live on until the jobs have ended, so that their caches
// are still theirs when the jobs' blocks come back.
void submitFromFourThreads(ThreadManager& manager, int jobs) {
  constexpr int kSubmitters = 4;
  std::vector<std::thread> submitters;
  std::atomic<int> submitted{0};
  std::atomic<bool> measured{false};
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < jobs / kSubmitters; ++i) {
        (void)manager.submit(TaskType::Important, [i] { return i; });
      }
      submitted.fetch_add(1);
      submitted.notify_all();
      measured.wait(false);
    });
  }
  for (int seen = submitted.load(); seen < kSubmitters; seen = submitted.load()) {
    submitted.wait(seen);
  }
  manager.waitUntilIdle();
  measured = true;
  measured.notify_all();
  for (std::thread& submitter : submitters) submitter.join();
}

void addCoroutineJobs(ThreadManager& manager, int jobs) {
  for (int i = 0; i < jobs; ++i) {
    manager.addTask(TaskType::Normal,
                    []() -> task<void> { co_await Concurrency::create_task([] {}); });
  }
  manager.waitUntilIdle();
}

void whenAllOfTasks(ThreadManager&, int jobs) {
  std::vector<task<int>> tasks;
  tasks.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) tasks.push_back(Concurrency::create_task([i] { return i; }));
  Concurrency::when_all(tasks.begin(), tasks.end()).wait();
}

class MemoryAfterJobs : public testing::TestWithParam<Way> {};

TEST_P(MemoryAfterJobs, HoldsNoMoreThanTheCachesBoundOnceTheJobsHaveEnded) {
  if (!kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  const Way& way = GetParam();
  ThreadManager manager(quickJobs());
  way.run(manager, 1000);  // the pool, the worker and every cache before the count
  const Live baseline = liveHeap();
  way.run(manager, way.jobs);
  const std::int64_t held = heldOver(baseline);
  std::cout << "[ figures  ] " << way.jobs << " jobs, " << way.name << ": " << held / 1024
            << " KiB held once they ended\n";
  EXPECT_LE(held, kHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MemoryAfterJobs,
    testing::Values(Way{"SubmitDroppingHandles", 500'000, submitDroppingHandles},
                    Way{"SubmitFromFourThreads", 500'000, submitFromFourThreads},
                    Way{"CoroutineJobs", 200'000, addCoroutineJobs},
                    Way{"WhenAllOfAMillionTasks", 1'000'000, whenAllOfTasks}),
    [](const testing::TestParamInfo<Way>& param) { return std::string(param.param.name); });

}  // namespace
