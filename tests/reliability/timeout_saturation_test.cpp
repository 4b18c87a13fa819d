#include "threadmanager/utils/thread_manager.h"

// Timeouts when every place is taken: four jobs per hardware thread, in both classes, each
// running until its one-second timeout cancels it. The workers hold at most maxRunningTasks each,
// so later jobs start as earlier ones end, and the task library's threads are all busy with
// jobs that never yield, so the timer's delivery and the steps of each race compete with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/task.h"
#include "threadmanager/utils/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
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
      threadsReached = std::max(threadsReached, Concurrency::internal::poolStats().threads);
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

  // The most threads the pool had when a job started.
  std::size_t threadsSeen() {
    std::lock_guard lock(mutex);
    return threadsReached;
  }

 private:
  std::mutex mutex;
  std::vector<Record> records;     // guarded by mutex
  std::uint64_t sink = 0;          // guarded by mutex
  std::size_t threadsReached = 0;  // guarded by mutex
};

// When each Task's chain ended, as its whenDone() notification saw it. The test builds every
// Task before it looks at any, and the building competes for the processors with the jobs that
// poll: a Task's end must be taken when it happens, or the Task would be charged with the time
// the test took to build the ones after it.
class Endings {
 public:
  explicit Endings(std::size_t tasks) : at(tasks) {}

  void ended(std::size_t slot) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    at[slot] = now;
    if (++count == at.size()) allEnded.notify_all();
  }

  // True once every Task has ended; false if the deadline came first.
  [[nodiscard]] bool waitForAll(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return allEnded.wait_until(lock, deadline, [this] { return count == at.size(); });
  }

  [[nodiscard]] std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex);
    return at;
  }

 private:
  std::mutex mutex;
  std::condition_variable allEnded;
  std::vector<Clock::time_point> at;  // guarded by mutex
  std::size_t count = 0;              // guarded by mutex
};

// Every job that ran saw its cancellation within `limit` of its submission; a job that never
// ran was cancelled while it waited for a thread, which is allowed. Returns how many ran.
std::size_t expectEveryRunJobCancelledWithin(const std::vector<Record>& records,
                                             Clock::duration limit) {
  std::size_t ran = 0;
  for (std::size_t slot = 0; slot < records.size(); ++slot) {
    const Record& record = records[slot];
    EXPECT_LE(record.runs, 1) << "job " << slot;
    if (record.runs == 0) continue;
    ++ran;
    EXPECT_TRUE(record.sawCancellation) << "job " << slot << " was never cancelled";
    if (!record.sawCancellation) continue;
    EXPECT_GE(*record.sawCancellation - record.submitted, kTimeout) << "job " << slot;
    EXPECT_LE(*record.sawCancellation - record.submitted, limit)
        << "job " << slot << ", started "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*record.started - record.submitted)
               .count()
        << " ms after its submission";
  }
  return ran;
}

[[nodiscard]] long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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
    ASSERT_TRUE(manager.waitUntilIdle(120s));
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

// How late after its submission a waiting job may see its timeout. Under a sanitizer every step
// of a burst of timeouts is several times slower, and on a loaded machine a round of the
// burst's cancellations has come seconds late, so the bound there is wider; it stays well below
// the give-up time, which tells a cancellation that never came.
constexpr std::chrono::seconds kWaitingJobLimit =
    sanitizers::kAddress || sanitizers::kThread ? 15s : kTimeout + kLatestEnd;

// More cooperative jobs waiting for their timeouts than the task library has threads. The
// timer's delivery and the steps of each race need a thread of the library too, and must not
// queue behind jobs not yet started or wait for the threads that jobs hold: the library keeps
// threads for them that never run a job, and a job still waiting for a thread when its timeout
// cancels it ends unrun.
TEST(TimeoutsUnderSaturation, MoreWaitingJobsThanTheLibraryHasThreadsStillSeeTheirTimeouts) {
  const std::size_t jobs = Concurrency::internal::poolStats().maxThreads + 16;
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
    ASSERT_TRUE(task.isDone()) << "task " << task.getId() << " never ended";
  }
  const std::vector<Record> records = board.snapshot();
  const std::size_t ran = expectEveryRunJobCancelledWithin(records, kWaitingJobLimit);
  Clock::duration worst{};
  for (const Record& record : records) {
    if (record.sawCancellation) worst = std::max(worst, *record.sawCancellation - record.submitted);
  }
  const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::cout << "[ figures  ] " << jobs << " polling Tasks, timeout " << kTimeoutSeconds
            << " s: " << ran << " jobs ran, the rest ended unrun; the latest saw its cancellation "
            << worstMs << " ms after its submission\n";
  RecordProperty("worst_cancellation_ms", static_cast<int>(worstMs));
}

// How long the figures below allow: 5 s, and three times that under ThreadSanitizer, which
// slows the hundreds of polling jobs and the steps that end them alike.
constexpr std::chrono::seconds kFigureLimit = sanitizers::kThread ? 15s : 5s;

// The figure of a backlog of timed tasks whose jobs poll for their cancellation, timeout 1 s,
// many times more than the pool has threads: every one ends within 5 s of its construction,
// though only maxBodies jobs run at once. The steps that end the Tasks share the processors with
// the polling jobs, so the time to work through the backlog is its size over the processors:
// the backlog grows with the processors the process may use, and is at least twice the pool's
// bound, so that most Tasks still wait for a thread on any machine.
TEST(TimeoutsUnderSaturation, ABacklogOfPollingTasksAllEndWithinFiveSecondsOfTheirStart) {
  constexpr std::size_t kTasksPerProcessor = 256;
  const std::size_t backlog =
      std::max(2 * Concurrency::internal::poolStats().maxThreads,
               kTasksPerProcessor * std::size_t{Concurrency::internal::usableProcessors()});
  constexpr auto kLimit = kFigureLimit;
  Board board(backlog);
  const auto endings = std::make_shared<Endings>(backlog);
  std::vector<Utils::Task> tasks;
  std::vector<Clock::time_point> constructed;
  tasks.reserve(backlog);
  constructed.reserve(backlog);
  const Clock::time_point start = Clock::now();
  for (std::size_t slot = 0; slot < backlog; ++slot) {
    board.submitted(slot);
    constructed.push_back(Clock::now());
    tasks.emplace_back(
        static_cast<std::int32_t>(slot), [&board, slot] { board.cooperate(slot); },
        kTimeoutSeconds);
    tasks.back().whenDone([endings, slot] { endings->ended(slot); });
  }
  const long long builtMs = millisecondsSince(start);
  ASSERT_TRUE(endings->waitForAll(start + 2 * kGiveUp)) << "some task never ended";
  for (const Utils::Task& task : tasks) EXPECT_TRUE(task.isDone()) << "task " << task.getId();
  const std::vector<Clock::time_point> ended = endings->times();
  Clock::duration worst{};
  for (std::size_t slot = 0; slot < backlog; ++slot) {
    worst = std::max(worst, ended[slot] - constructed[slot]);
  }
  const auto lastMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *std::max_element(ended.begin(), ended.end()) - start)
                          .count();
  const std::size_t ran = expectEveryRunJobCancelledWithin(board.snapshot(), kLimit);
  EXPECT_LE(worst, kLimit);
  const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::cout << "[ figures  ] " << backlog << " timed tasks polling for cancellation, timeout "
            << kTimeoutSeconds << " s: " << ran << " jobs ran, the rest ended unrun; all built "
            << builtMs << " ms after the first was, the last ended " << lastMs
            << " ms after the first was built, at most " << worstMs
            << " ms after its own construction; the pool reached " << board.threadsSeen()
            << " threads (bound " << Concurrency::internal::poolStats().maxThreads << ", "
            << Concurrency::internal::poolStats().maxBodies << " for jobs)\n";
  RecordProperty("worst_end_ms", static_cast<int>(worstMs));
}

// The figure of 40 managers with automatic start and a 1 s timeout, each running as many
// polling jobs as the machine has hardware threads: every job that runs sees its timeout
// within 5 s of its submission, and every manager drains. The machine is the processors the
// process may use, and each manager is sized for them: under a CPU set the standard library
// still reports every processor of the machine, and managers sized for those would run more
// polling jobs and busier workers than the processors can carry.
TEST(TimeoutsUnderSaturation, FortyManagersPollingJobsAllSeeTheirTimeoutWithinFiveSeconds) {
  constexpr std::size_t kManagers = 40;
  constexpr auto kLimit = kFigureLimit;
  const unsigned hardware = Concurrency::internal::usableProcessors();
  const std::size_t perManager = hardware;
  Board board(kManagers * perManager);
  std::vector<std::unique_ptr<ThreadManager>> managers;
  const Clock::time_point start = Clock::now();
  for (std::size_t m = 0; m < kManagers; ++m) {
    managers.push_back(std::make_unique<ThreadManager>(false, kTimeoutSeconds));
    managers.back()->setMaxRunningTasks(static_cast<std::int32_t>(hardware));
  }
  for (std::size_t m = 0; m < kManagers; ++m) {
    for (std::size_t j = 0; j < perManager; ++j) {
      const std::size_t slot = m * perManager + j;
      board.submitted(slot);
      managers[m]->addTask(TaskType::Normal, &Board::cooperate, &board, slot);
    }
  }
  for (const auto& manager : managers) ASSERT_TRUE(manager->waitUntilIdle(120s));
  const long long drainedMs = millisecondsSince(start);
  const std::size_t ran = expectEveryRunJobCancelledWithin(board.snapshot(), kLimit);
  managers.clear();
  std::cout << "[ figures  ] " << kManagers << " managers x " << perManager
            << " polling jobs, timeout " << kTimeoutSeconds << " s: " << ran
            << " jobs ran and saw their timeout, the rest ended unrun; all drained after "
            << drainedMs << " ms; the pool reached " << board.threadsSeen() << " threads\n";
  RecordProperty("drained_ms", static_cast<int>(drainedMs));
}

class IdleManager : public testing::TestWithParam<std::size_t> {};

// Another part of the process holds blocked bodies, more than the pool runs at once: an idle
// manager's job still starts while they are held, not once they end, and long before its
// timeout. The figure is the time from addTask until the job began.
TEST_P(IdleManager, StartsItsJobWhileOtherPartsOfTheProcessHoldBlockedBodies) {
  const std::size_t blocked = GetParam();
  const std::size_t running = std::min(blocked, Concurrency::internal::poolStats().maxBodies);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;  // guarded by mutex
  std::vector<Concurrency::task<void>> bodies;
  for (std::size_t i = 0; i < blocked; ++i) {
    bodies.push_back(Concurrency::create_task([&, released] {
      {
        const std::lock_guard lock(mutex);
        ++started;
      }
      changed.notify_all();
      released.wait();
    }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return started >= running; }));
  }

  const auto began = std::make_shared<std::promise<Clock::time_point>>();
  std::future<Clock::time_point> beganAt = began->get_future();
  {
    ThreadManager manager(false, 10);
    const Clock::time_point submitted = Clock::now();
    manager.addTask(TaskType::Normal, [began] { began->set_value(Clock::now()); });
    const bool ran = beganAt.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ran) << "the idle manager's job waited behind the blocked bodies";
    if (ran) {
      const auto latency =
          std::chrono::duration_cast<std::chrono::microseconds>(beganAt.get() - submitted);
      RecordProperty("startLatencyUs", std::to_string(latency.count()));
      std::cout << "[ figures  ] " << blocked << " blocked bodies elsewhere: the idle manager's "
                << "job began " << latency.count() << " us after addTask\n";
    }
    release.set_value();
  }
  for (const auto& body : bodies) body.wait();
}

INSTANTIATE_TEST_SUITE_P(BlockedBodies, IdleManager, testing::Values(240, 1000),
                         [](const testing::TestParamInfo<std::size_t>& tested) {
                           return "Blocked" + std::to_string(tested.param);
                         });

}  // namespace
