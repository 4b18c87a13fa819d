#include "threadmanager/utils/thread_manager.h"

// Managers made and destroyed without end: four threads each make a manager, give it eight jobs
// of both classes (half through addTask, half through submit), and either wait for it to be idle
// or destroy it with its work pending, then make the next. Every manager's workers, Tasks and
// bodies start and end around its construction and destruction, so a destruction path that
// touches what a worker, a body or the pool still uses shows as a crash here, or under the
// sanitizers as the report of one. The bounded run confines the process to two processors beside
// two processes that keep them busy, so that the threads of a manager that is going are
// preempted at every point of its end.
// For a long hunt, THREADMANAGER_CHURN_SECONDS and THREADMANAGER_CHURN_MANAGERS widen the bounds,
// THREADMANAGER_CHURN_BUSY sets the number of busy processes and
// THREADMANAGER_CHURN_ALL_PROCESSORS=1 leaves the process on every processor it may use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_processes.h"
#include "support/sanitizers.h"
#include "threadmanager/concurrency/cancellation.h"

namespace {

using Clock = std::chrono::steady_clock;
using Utils::TaskType;
using Utils::ThreadManager;

constexpr bool kSanitized = sanitizers::kAddress || sanitizers::kThread;

constexpr int kChurners = 4;
constexpr int kJobsEach = 8;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stoull(text) : fallback;
}

// A body that does a little work, and stops early once its token is cancelled, as a job of a
// manager being destroyed is asked to.
void work(std::atomic<std::uint64_t>& ran) {
  for (int i = 0; i < 64 && !Concurrency::is_task_cancellation_requested(); ++i) {
    ran.fetch_add(1, std::memory_order_relaxed);
  }
}

// One manager's life: eight jobs, then a wait for idle (`wait`) or the destructor at once.
void oneManager(bool wait, std::uint64_t serial, std::atomic<std::uint64_t>& ran,
                std::atomic<std::uint64_t>& ends, std::atomic<std::uint64_t>& pending) {
  std::vector<Utils::JobHandle<int>> handles;
  handles.reserve(kJobsEach / 2);
  {
    ThreadManager manager(false, 10);
    if ((serial & 2) != 0) {
      manager.setJobEndHandler(
          [&ends](const Utils::JobOutcome&) { ends.fetch_add(1, std::memory_order_relaxed); });
    }
    manager.setBusyPolling((serial & 4) != 0);
    for (int job = 0; job < kJobsEach; ++job) {
      const TaskType type = job % 3 == 0 ? TaskType::Important : TaskType::Normal;
      if (job % 2 == 0) {
        manager.addTask(type, [&ran] { work(ran); });
      } else {
        handles.push_back(manager.submit(type, [&ran, job] {
          work(ran);
          return job;
        }));
      }
    }
    if (wait) manager.waitUntilIdle();
  }
  // The handles outlive their manager, as a user's may; its destructor has settled each result.
  for (const auto& handle : handles) {
    if (!handle.result().is_done()) pending.fetch_add(1, std::memory_order_relaxed);
  }
}

// Four threads churn managers until `managers` have been made or `seconds` have passed.
void churn(std::uint64_t managers, std::uint64_t seconds) {
  std::atomic<std::uint64_t> made{0};
  std::atomic<std::uint64_t> ran{0};
  std::atomic<std::uint64_t> ends{0};
  std::atomic<std::uint64_t> pending{0};
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      for (std::uint64_t i = 0;; ++i) {
        const std::uint64_t serial = made.fetch_add(1, std::memory_order_relaxed);
        if (serial >= managers) return;
        oneManager((i + static_cast<std::uint64_t>(c)) % 2 == 0, serial, ran, ends, pending);
        if ((i & 63) == 0 && Clock::now() > until) return;
      }
    });
  }
  for (std::thread& t : churners) t.join();
  const std::uint64_t total = std::min(made.load(), managers);
  std::cout << "managers made and destroyed: " << total << ", body steps: " << ran.load()
            << ", ends reported: " << ends.load() << '\n';
  testing::Test::RecordProperty("managers", std::to_string(total));
  EXPECT_GT(total, 0U);
  EXPECT_EQ(pending.load(), 0U) << "results not yet settled when their manager was gone";
}

// The bounded churn, on two processors, alone and beside two processes that keep them busy:
// each case stops at its count of managers or after its seconds, whichever comes first.
class Churn : public testing::TestWithParam<int> {};

TEST_P(Churn, ManagersMadeAndDestroyedFromFourThreadsNeverCrash) {
  if (fromEnvironment("THREADMANAGER_CHURN_ALL_PROCESSORS", 0) == 0 &&
      !Concurrency::testing::confineToTwoProcessors()) {
    GTEST_SKIP() << "needs two processors";
  }
  // Forked before any thread of this process exists.
  const Concurrency::testing::BusyProcesses busy(static_cast<int>(
      fromEnvironment("THREADMANAGER_CHURN_BUSY", static_cast<std::uint64_t>(GetParam()))));
  churn(fromEnvironment("THREADMANAGER_CHURN_MANAGERS", kSanitized ? 200'000 : 2'000'000),
        fromEnvironment("THREADMANAGER_CHURN_SECONDS", 25));
}

INSTANTIATE_TEST_SUITE_P(BusyProcesses, Churn, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& tested) {
                           return tested.param == 0 ? std::string("Alone")
                                                    : "Beside" + std::to_string(tested.param);
                         });

}  // namespace
