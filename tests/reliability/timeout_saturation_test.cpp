#include "utils/thread_manager.h"

// Timeouts when every place is taken: four jobs per hardware thread, in both classes, each
// running until its one-second timeout cancels it. The workers hold at most maxRunningTasks each,
// so later jobs start as earlier ones end, and the task library's threads are all busy with
// jobs that never yield, so the timer's delivery and the steps of each race compete with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "concurrency/cancellation.h"
#include "concurrency/internal/thread_pool.h"
#include "support/thread_manager_access.h"
#include "utils/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Access = Utils::ThreadManagerTestAccess;
using Utils::TaskType;
using Utils::ThreadManager;

constexpr int kTimeoutSeconds = 1;
constexpr auto kTimeout = std::chrono::seconds(kTimeoutSeconds);
// A job must see its cancellation within this long of its start: the timeout plus two seconds
// for a machine whose every thread is busy, under a sanitizer.
constexpr auto kLatestEnd = 3s;
// A job that was never cancelled gives up after this long, so the test fails instead of hanging.
constexpr auto kGiveUp = 30s;

// When each job started and when it first saw its cancellation.
struct Record {
  Clock::time_point submitted;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> sawCancellation;
  int runs = 0;
};

class Board {
 public:
  explicit Board(std::size_t jobs) : records(jobs) {}

  void submitted(std::size_t slot) {
    std::lock_guard lock(mutex);
    records[slot].submitted = Clock::now();
  }

  // A cooperative job: turns of work, a cancellation query after each, and its own end once
  // the query answers true.
  void cooperate(std::size_t slot) {
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      records[slot].started = start;
      records[slot].runs += 1;
    }
    std::uint64_t work = slot;
    while (!Concurrency::is_task_cancellation_requested()) {
      for (int i = 0; i < 1000; ++i) work = work * 6364136223846793005ULL + 1;
      if (Clock::now() - start > kGiveUp) return;
    }
    const auto seen = Clock::now();
    {
      std::lock_guard lock(mutex);
      records[slot].sawCancellation = seen;
      sink += work;
    }
    Concurrency::cancel_current_task();
  }

  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex);
    return records;
  }

 private:
  std::mutex mutex;
  std::vector<Record> records;  // guarded by mutex
  std::uint64_t sink = 0;       // guarded by mutex
};

TEST(TimeoutsUnderSaturation, EveryCooperativeJobSeesItsTimeoutWithinTwoSecondsOfIt) {
  const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t jobs = 4 * std::size_t{hardware};
  Board board(jobs);
  {
    ThreadManager manager(false, kTimeoutSeconds);
    for (std::size_t slot = 0; slot < jobs; ++slot) {
      board.submitted(slot);
      manager.addTask(slot % 2 == 0 ? TaskType::Important : TaskType::Normal, &Board::cooperate,
                      &board, slot);
    }
    // Half the jobs in each class, a class's worth of places at a time: at least two rounds.
    ASSERT_TRUE(Access::waitUntilDrained(manager, 120s));
    EXPECT_EQ(manager.getRunningTaskCount(), 0);
  }

  const std::vector<Record> records = board.snapshot();
  Clock::duration worst{};
  for (std::size_t slot = 0; slot < jobs; ++slot) {
    const Record& record = records[slot];
    ASSERT_EQ(record.runs, 1) << "job " << slot;
    ASSERT_TRUE(record.sawCancellation) << "job " << slot << " was never cancelled";
    // The Task is built after the submission and the body starts after the Task is built, so
    // the first bound is a floor for the cancellation and the second a ceiling for the end.
    EXPECT_GE(*record.sawCancellation - record.submitted, kTimeout) << "job " << slot;
    EXPECT_LE(*record.sawCancellation - *record.started, kLatestEnd) << "job " << slot;
    worst = std::max(worst, *record.sawCancellation - *record.started - kTimeout);
  }
  const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::cout << "[ figures  ] saturation: " << jobs << " cooperative jobs on " << hardware
            << " hardware threads, timeout " << kTimeoutSeconds
            << " s: worst lateness past the timeout " << worstMs << " ms\n";
  RecordProperty("worst_lateness_ms", static_cast<int>(worstMs));
}

// More cooperative jobs waiting for their timeouts than the task library has threads. The
// timer's delivery and the steps of each race need a thread of the library too; when they queue
// behind jobs not yet started, which take every thread that frees up or is added, the jobs that
// hold threads wait for cancellations that cannot come. On a machine of few hardware threads
// (a bound of 64 or 96 threads) some jobs still end only by giving up: enable this test once a
// due timeout reaches its job while every thread is held, on any machine.
TEST(TimeoutsUnderSaturation,
     DISABLED_MoreWaitingJobsThanTheLibraryHasThreadsStillSeeTheirTimeouts) {
  const std::size_t jobs = Concurrency::details::poolStats().maxThreads + 16;
  Board board(jobs);
  std::vector<Utils::Task> tasks;
  tasks.reserve(jobs);
  for (std::size_t slot = 0; slot < jobs; ++slot) {
    board.submitted(slot);
    tasks.emplace_back(
        static_cast<std::int32_t>(slot), [&board, slot] { board.cooperate(slot); },
        kTimeoutSeconds);
  }
  const auto giveUp = Clock::now() + 2 * kGiveUp;
  for (const Utils::Task& task : tasks) {
    while (!task.isDone() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  }
  const std::vector<Record> records = board.snapshot();
  for (std::size_t slot = 0; slot < jobs; ++slot) {
    const Record& record = records[slot];
    if (record.runs == 0) continue;  // cancelled before it started, which is allowed
    ASSERT_TRUE(record.sawCancellation) << "job " << slot << " was never cancelled";
    EXPECT_LE(*record.sawCancellation - record.submitted, kTimeout + kLatestEnd) << "job " << slot;
  }
}

}  // namespace
