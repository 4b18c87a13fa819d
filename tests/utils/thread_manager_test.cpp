#include "threadmanager/utils/thread_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/thread_launcher.h"
#include "support/thread_manager_access.h"
#include "support/thread_state.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/scheduling_group.h"

namespace {

using Access = Utils::ThreadManagerTestAccess;
using namespace std::chrono_literals;
using Utils::TaskType;
using Utils::ThreadManager;

using waiting::kDeadline;

// The tags of the jobs that have started and ended, in order, and waits for their counts. Order
// and concurrency are read from here, without timing.
class TagLog {
 public:
  bool waitStarted(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return started.size() >= count; });
  }
  bool waitStartedTag(int tag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] {
      return std::find(started.begin(), started.end(), tag) != started.end();
    });
  }
  bool waitEnded(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return ended.size() >= count; });
  }
  std::vector<int> startedTags() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::vector<int> endedTags() {
    std::lock_guard lock(mutex);
    return ended;
  }

 protected:
  void note(std::vector<int>& list, int tag) {
    std::lock_guard lock(mutex);
    list.push_back(tag);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  std::vector<int> ended;
};

// Jobs that record their start, then wait until the test releases them by tag.
class JobBoard : public TagLog {
 public:
  void run(int tag) {
    std::unique_lock lock(mutex);
    started.push_back(tag);
    running += 1;
    mostRunning = std::max(mostRunning, running);
    changed.notify_all();
    changed.wait(lock, [&] { return releaseAll || released.contains(tag); });
    running -= 1;
    ended.push_back(tag);
    changed.notify_all();
  }

  void release(int tag) {
    std::lock_guard lock(mutex);
    released.insert(tag);
    changed.notify_all();
  }
  void releaseEverything() {
    std::lock_guard lock(mutex);
    releaseAll = true;
    changed.notify_all();
  }
  int mostRunningAtOnce() {
    std::lock_guard lock(mutex);
    return mostRunning;
  }

 private:
  std::set<int> released;
  bool releaseAll = false;
  int running = 0;
  int mostRunning = 0;
};

// Jobs that wait for their cancellation; `ignoring` ones go on after it for a while.
class CancellationBoard : public TagLog {
 public:
  void cooperate(int tag) {
    note(started, tag);
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    note(ended, tag);
    Concurrency::cancel_current_task();
  }

  // Sees the request, keeps working past it, and returns normally.
  void ignore(int tag) {
    note(started, tag);
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // work that ignores it
    note(ended, tag);
  }
};

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int> range(int first, int last) {
  std::vector<int> v(static_cast<std::size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<std::int32_t> asIds(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// --- ids ---------------------------------------------------------------------------------

TEST(ThreadManager, IdsRunFromOneInSubmissionOrderAcrossBothTables) {
  JobBoard board;
  ThreadManager manager(true, 10);
  const TaskType types[] = {TaskType::Normal, TaskType::Important, static_cast<TaskType>(2),
                            TaskType::Important, static_cast<TaskType>(-1)};
  for (const TaskType type : types) manager.addTask(type, &JobBoard::run, &board, 0);

  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({1, 3, 5}));
  EXPECT_EQ(Access::ids(manager, TaskType::Important), asIds({2, 4}));
  EXPECT_TRUE(board.startedTags().empty());
}

TEST(ThreadManager, IdCounterWrapsAfterTwoBillionAndOne) {
  JobBoard board;
  ThreadManager manager(true, 10);
  Access::setLastTaskId(manager, 2'000'000'000);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 0);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 0);

  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({1, 2'000'000'001}));
}

// A wrapped counter meeting ids still in use skips them, so the new job is entered, and the
// jobs already under those ids are kept.
TEST(ThreadManager, IdAfterTheWrapSkipsIdsThatEitherTableHolds) {
  JobBoard board;
  board.releaseEverything();
  ThreadManager manager(true, 10);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 2);
  Access::setLastTaskId(manager, 2'000'000'001);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 3);
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 4);

  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({1, 3}));
  EXPECT_EQ(Access::ids(manager, TaskType::Important), asIds({2, 4}));

  manager.startWorkers();
  ASSERT_TRUE(board.waitEnded(4));
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(sorted(board.endedTags()), range(1, 4));
}

// The ids across the wrap are the counter's, but the jobs start in the order they were
// submitted: with one place, each job starts only after the one before it has ended.
TEST(ThreadManager, AcrossTheIdWrapJobsStartInSubmissionOrder) {
  JobBoard board;
  board.releaseEverything();
  ThreadManager manager(true, 10);
  manager.setMaxRunningTasks(1);
  Access::setLastTaskId(manager, 1'999'999'998);
  for (int tag = 0; tag < 6; ++tag) manager.addTask(TaskType::Normal, &JobBoard::run, &board, tag);
  EXPECT_EQ(Access::ids(manager, TaskType::Normal),
            asIds({1, 2, 3, 1'999'999'999, 2'000'000'000, 2'000'000'001}));

  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(board.startedTags(), range(0, 5));
}

// --- binding -----------------------------------------------------------------------------

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void take(std::string label, int a, int b, int c) {
    std::lock_guard lock(mutex);
    calls.push_back(label + ":" + std::to_string(a + b + c));
  }
};

TEST(ThreadManager, JobsHoldCopiesOfTheirArgumentsAndAPointerToTheObject) {
  Recorder recorder;
  std::string label = "copy";
  {
    ThreadManager manager(true, 10);
    manager.addTask(TaskType::Normal, &Recorder::take, &recorder, "hello", 1000000000, 2, 3);
    manager.addTask(TaskType::Normal, &Recorder::take, &recorder, label, 1, 1, 1);
    label = "changed after submission";
    manager.addTask(
        TaskType::Important, [&recorder](int n) { recorder.take("lambda", n, 0, 0); }, 7);
    manager.startWorkers();
    ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  }
  std::lock_guard lock(recorder.mutex);
  const std::multiset<std::string> calls(recorder.calls.begin(), recorder.calls.end());
  EXPECT_EQ(calls, (std::multiset<std::string>{"hello:1000000005", "copy:3", "lambda:7"}));
}

void freeJob(int) {}

TEST(ThreadManager, NullCallablesAreRejectedAndEnterNothing) {
  ThreadManager manager(true, 10);
  void (*nullFunction)(int) = nullptr;
  void (Recorder::*nullMember)(std::string, int, int, int) = nullptr;
  Recorder recorder;
  const std::function<void(int)> emptyFunction;

  EXPECT_THROW(manager.addTask(TaskType::Normal, nullFunction, 1), std::invalid_argument);
  EXPECT_THROW(manager.addTask(TaskType::Normal, nullMember, &recorder, "x", 1, 2, 3),
               std::invalid_argument);
  EXPECT_THROW(manager.addTask(TaskType::Important, emptyFunction, 1), std::invalid_argument);
  // A refusal names the call it refuses.
  const auto refusal = [](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
    return std::string("no refusal");
  };
  EXPECT_EQ(refusal([&] { manager.addTask(TaskType::Normal, emptyFunction, 1); }),
            "addTask: empty callable");
  EXPECT_EQ(refusal([&] { static_cast<void>(manager.submit(TaskType::Normal, emptyFunction, 1)); }),
            "submit: empty callable");
  EXPECT_EQ(refusal([&] { static_cast<void>(manager.submit(TaskType::Normal, nullFunction, 1)); }),
            "submit: null callable");
  manager.addTask(TaskType::Normal, freeJob, 1);

  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({1}));
  EXPECT_TRUE(Access::ids(manager, TaskType::Important).empty());
}

// --- settings ----------------------------------------------------------------------------

TEST(ThreadManager, TimeoutsOutsideWhatTaskAcceptsAreRejected) {
  const int rejected[] = {-1, std::numeric_limits<int>::min(), Utils::Task::kMaxTimeoutSeconds + 1,
                          std::numeric_limits<int>::max()};
  ThreadManager manager(true, 10);
  for (const int seconds : rejected) {
    EXPECT_THROW(ThreadManager(false, seconds), std::out_of_range) << seconds;
    EXPECT_THROW(manager.setTimeout(seconds), std::out_of_range) << seconds;
    EXPECT_EQ(manager.getTimeout(), 10) << seconds;
  }
  for (const int seconds : {0, 1, Utils::Task::kMaxTimeoutSeconds}) {
    manager.setTimeout(seconds);
    EXPECT_EQ(manager.getTimeout(), seconds);
    EXPECT_EQ(ThreadManager(false, seconds).getTimeout(), seconds);
  }
}

TEST(ThreadManager, RunningLimitIsTheUsableProcessorsOrTwoWhenUnknown) {
  const struct {
    std::uint32_t threads;
    std::int32_t limit;
  } cases[] = {
      {0, 2},
      {1, 1},
      {8, 8},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(Access::runningLimit(c.threads), c.limit) << c.threads;

  const ThreadManager manager(true, 10);
  EXPECT_EQ(manager.getMaxRunningTasks(), Access::runningLimit(Concurrency::usable_processors()));
  EXPECT_TRUE(manager.isManualStart());
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

// --- workers -----------------------------------------------------------------------------

// The worker's rules, with the loop polling without pause (the default) and sleeping until
// woken: every case runs in both modes, and a wake-up that a sleeping worker misses leaves a
// case waiting until it fails.
class WorkerLoop : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, WorkerLoop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "BusyPolling" : "Sleeping";
                         });

TEST_P(WorkerLoop, StartsLowestIdsFirstAndNeverMoreThanTheLimit) {
  JobBoard board;
  ThreadManager manager(true, 30);
  manager.setBusyPolling(GetParam());
  const int limit = manager.getMaxRunningTasks();
  const int jobs = 2 * limit + 2;
  for (int tag = 1; tag <= jobs; ++tag)
    manager.addTask(TaskType::Normal, &JobBoard::run, &board, tag);

  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(static_cast<std::size_t>(limit)));
  EXPECT_EQ(sorted(board.startedTags()), range(1, limit));

  // One place frees up: the next lowest id takes it.
  board.release(limit == 1 ? 1 : 2);
  ASSERT_TRUE(board.waitStarted(static_cast<std::size_t>(limit) + 1));
  EXPECT_EQ(board.startedTags().back(), limit + 1);
  EXPECT_LE(manager.getRunningTaskCount(), limit);

  board.releaseEverything();
  ASSERT_TRUE(board.waitEnded(static_cast<std::size_t>(jobs)));
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(sorted(board.startedTags()), range(1, jobs));
  EXPECT_LE(board.mostRunningAtOnce(), limit);
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

// Every limit that Settings accepts runs its jobs, the largest included: a worker makes room
// for the jobs that run, not for the limit. Forty jobs that each wait until all forty have
// started show that the room grows past its first size.
TEST_P(WorkerLoop, AnyAcceptedRunningLimitRunsItsJobs) {
  constexpr int kJobs = 40;
  for (const std::int32_t limit : {1, 1 << 29, std::numeric_limits<std::int32_t>::max()}) {
    std::mutex mutex;
    std::vector<Utils::JobEnd> ends;
    ThreadManager manager(
        ThreadManager::Settings{.busyPolling = GetParam(), .maxRunningTasks = limit});
    manager.setJobEndHandler([&](const Utils::JobOutcome& outcome) {
      const std::lock_guard lock(mutex);
      ends.push_back(outcome.end);
    });
    waiting::Countdown allStarted(kJobs);
    std::atomic<int> sawAllStarted{0};
    const bool together = limit >= kJobs;
    for (int i = 0; i < kJobs; ++i) {
      manager.addTask(TaskType::Normal, [&, together] {
        allStarted.countDown();
        if (together && allStarted.reachesZeroWithin()) sawAllStarted.fetch_add(1);
      });
    }
    manager.waitUntilIdle();
    EXPECT_EQ(ends, std::vector<Utils::JobEnd>(kJobs, Utils::JobEnd::Returned)) << limit;
    if (together) {
      EXPECT_EQ(sawAllStarted.load(), kJobs) << limit;
    }
  }
}

TEST_P(WorkerLoop, NormalStartsWaitWhileImportantJobsRemainAndReapingGoesOn) {
  JobBoard board;
  ThreadManager manager(true, 30);
  manager.setBusyPolling(GetParam());
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(1));

  // A pending Important job closes the gate; the running Normal job is still reaped.
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 2);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 3);
  board.release(1);
  ASSERT_TRUE(Access::waitUntilReaped(manager, TaskType::Normal, 1));
  EXPECT_EQ(board.startedTags(), std::vector<int>{1});

  // A running Important job keeps it closed; its reaping opens it.
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(board.waitStarted(2));
  EXPECT_EQ(board.startedTags(), (std::vector<int>{1, 2}));
  board.release(2);
  ASSERT_TRUE(board.waitStarted(3));
  board.release(3);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(board.startedTags(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(board.endedTags(), (std::vector<int>{1, 2, 3}));
}

// Under Precedence there is no gate: a Normal job starts while Important jobs wait in their
// table and while they run.
TEST_P(WorkerLoop, UnderPrecedenceNormalJobsStartWhileImportantJobsWaitOrRun) {
  JobBoard board;
  ThreadManager manager(ThreadManager::Settings{.timeout = std::chrono::seconds(30),
                                                .manualStart = true,
                                                .busyPolling = GetParam(),
                                                .priority = Utils::Priority::Precedence});
  EXPECT_EQ(manager.getPriority(), Utils::Priority::Precedence);
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 1);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 2);
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(1)) << "the Normal worker waited for the Important table";
  EXPECT_EQ(board.startedTags(), std::vector<int>{2});

  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(board.waitStarted(2));
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 3);
  ASSERT_TRUE(board.waitStarted(3)) << "the Normal worker waited for a running Important job";
  EXPECT_EQ(board.startedTags(), (std::vector<int>{2, 1, 3}));
  board.releaseEverything();
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(sorted(board.endedTags()), range(1, 3));
}

// Under Precedence the Important class's bodies have a group of their own in the pool, which
// comes first: an Important job starts while blocked Normal jobs hold their group's whole share
// of the pool's threads and more Normal jobs wait for one. Under the gate's rule both classes
// share one group, and the Important job would wait behind them.
TEST(PrecedenceBodies, AnImportantJobRunsWhileNormalJobsHoldTheirWholeShareOfThePool) {
  const std::size_t share = Concurrency::scheduling_group::max_concurrent_bodies();
  ThreadManager manager(
      ThreadManager::Settings{.timeout = std::chrono::seconds(60),
                              .busyPolling = false,
                              .maxRunningTasks = static_cast<std::int32_t>(share + 8),
                              .priority = Utils::Priority::Precedence});
  waiting::Countdown full(share);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < share + 8; ++i) {
    manager.addTask(TaskType::Normal, [&full, released] {
      full.countDown();
      released.wait();
    });
  }
  ASSERT_TRUE(full.reachesZeroWithin()) << "the Normal jobs did not fill their group's share";
  std::promise<void> importantRan;
  manager.addTask(TaskType::Important, [&importantRan] { importantRan.set_value(); });
  EXPECT_EQ(importantRan.get_future().wait_for(kDeadline), std::future_status::ready)
      << "the Important job waited behind the Normal class's bodies";
  release.set_value();
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
}

TEST(ThreadManagerSettings, TheDefaultPolicyIsTheGate) {
  EXPECT_EQ(ThreadManager(ThreadManager::Settings{}).getPriority(), Utils::Priority::Gate);
  EXPECT_EQ(ThreadManager(true, 10).getPriority(), Utils::Priority::Gate);
}

TEST_P(WorkerLoop, ImportantWorkerAloneRunsOnlyImportantJobs) {
  JobBoard board;
  board.releaseEverything();
  ThreadManager manager(true, 10);
  manager.setBusyPolling(GetParam());
  for (int tag = 1; tag <= 4; ++tag) {
    manager.addTask(tag % 2 == 0 ? TaskType::Important : TaskType::Normal, &JobBoard::run, &board,
                    tag);
  }
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(Access::waitUntilWorkersEnded(manager));
  EXPECT_EQ(sorted(board.startedTags()), (std::vector<int>{2, 4}));
  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({1, 3}));

  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(sorted(board.startedTags()), range(1, 4));
}

TEST(ThreadManager, OneThreadPerWorkerUntilItEnds) {
  JobBoard board;
  std::atomic<int> launches{0};
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 10s,
      .manualStart = true,
      .threadLauncher = [&launches](TaskType type, std::function<void()> loop) {
        launches.fetch_add(1);
        launching::detached(type, std::move(loop));
      }});

  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(1));
  manager.startWorker(TaskType::Normal);
  manager.startWorker(static_cast<TaskType>(2));
  EXPECT_EQ(launches.load(), 1);

  board.release(1);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  manager.startWorker(TaskType::Normal);
  EXPECT_EQ(launches.load(), 2);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
}

TEST(ThreadManager, WorkerOnAnEmptyTableEndsAtOnce) {
  ThreadManager manager(true, 10);
  for (const TaskType type : {TaskType::Normal, TaskType::Important}) {
    manager.startWorker(type);
    ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
    EXPECT_FALSE(Access::workerRunning(manager, type));
    EXPECT_EQ(manager.getRunningTaskCount(), 0);
  }
}

TEST(ThreadManager, AutomaticStartStartsAWorkerPerSubmissionAfterTheLastEnded) {
  JobBoard board;
  board.releaseEverything();
  ThreadManager manager(false, 10);
  EXPECT_FALSE(manager.isManualStart());
  manager.addTask(static_cast<TaskType>(-1), &JobBoard::run, &board, 1);
  ASSERT_TRUE(board.waitEnded(1));
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));

  manager.addTask(TaskType::Important, &JobBoard::run, &board, 2);
  ASSERT_TRUE(board.waitEnded(2));
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));

  manager.setManualStart(true);
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 3);
  EXPECT_FALSE(Access::workerRunning(manager, TaskType::Normal));
  EXPECT_EQ(Access::ids(manager, TaskType::Normal), asIds({3}));
}

// The mode may change while a worker waits: a sleeping worker turns to polling at once, and a
// polling one sleeps from its next idle turn; no wake-up is lost either way. A job entered
// while the worker sleeps is started.
TEST(ThreadManager, BusyPollingMayChangeWhileAWorkerWaits) {
  JobBoard board;
  ThreadManager manager(false, 30);
  EXPECT_TRUE(manager.isBusyPolling());
  manager.setBusyPolling(false);
  EXPECT_FALSE(manager.isBusyPolling());
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  ASSERT_TRUE(board.waitStarted(1));
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 2);  // a second place, at once
  ASSERT_TRUE(board.waitStarted(2));

  manager.setBusyPolling(true);
  board.release(1);
  ASSERT_TRUE(Access::waitUntilReaped(manager, TaskType::Normal, 1));
  manager.setBusyPolling(false);
  board.release(2);
  ASSERT_TRUE(Access::waitUntilReaped(manager, TaskType::Normal, 2));
  board.releaseEverything();
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 3);
  EXPECT_TRUE(manager.waitUntilIdle(std::chrono::seconds(20)));
  EXPECT_EQ(board.endedTags(), (std::vector<int>{1, 2, 3}));
}

// A worker that ends while the other still runs Tasks leaves their count in place.
TEST_P(WorkerLoop, RunningCountStaysExactWhenOneWorkerEnds) {
  JobBoard board;
  ThreadManager manager(true, 30);
  manager.setBusyPolling(GetParam());
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(1));
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 2);
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(board.waitStarted(2));
  EXPECT_EQ(manager.getRunningTaskCount(), 2);

  board.release(1);
  ASSERT_TRUE(Access::waitFor(manager,
                              [](const auto&, const auto&, bool, bool normal) { return !normal; }));
  EXPECT_EQ(manager.getRunningTaskCount(), 1);
  board.release(2);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

// --- how jobs end --------------------------------------------------------------------------

TEST_P(WorkerLoop, ThrowingAndTimedOutJobsAreReapedAndNeverRunAgain) {
  std::atomic<int> throwingRuns{0};
  std::atomic<int> timedOutRuns{0};
  std::atomic<bool> sawCancellation{false};
  ThreadManager manager(true, 1);
  manager.setBusyPolling(GetParam());
  manager.addTask(TaskType::Important, [&throwingRuns] {
    throwingRuns.fetch_add(1);
    throw std::runtime_error("job failure");
  });
  manager.addTask(TaskType::Important, [&] {
    timedOutRuns.fetch_add(1);
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    sawCancellation = true;
    Concurrency::cancel_current_task();
  });
  manager.startWorkers();
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));

  EXPECT_EQ(throwingRuns.load(), 1);
  EXPECT_EQ(timedOutRuns.load(), 1);
  EXPECT_TRUE(sawCancellation.load());
  EXPECT_TRUE(Access::ids(manager, TaskType::Normal).empty());
  EXPECT_TRUE(Access::ids(manager, TaskType::Important).empty());
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

TEST_P(WorkerLoop, ChangedTimeoutAppliesOnlyToLaterTasks) {
  CancellationBoard board;
  ThreadManager manager(true, 60);
  manager.setBusyPolling(GetParam());
  manager.addTask(TaskType::Normal, &CancellationBoard::cooperate, &board, 1);
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(board.waitStarted(1));

  manager.setTimeout(1);
  manager.addTask(TaskType::Important, &CancellationBoard::cooperate, &board, 2);
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(Access::waitUntilReaped(manager, TaskType::Important, 2));
  EXPECT_EQ(board.endedTags(), std::vector<int>{2});  // the first job's 60 s are not up
}

// --- thread creation failure ------------------------------------------------------------

// The launcher of a system that refuses every thread.
void refuseTheThread(TaskType /*type*/, const std::function<void()>& /*loop*/) {
  launching::refused();
}

TEST(ThreadManager, FailedThreadCreationClearsTheFlagAndKeepsTheJob) {
  JobBoard board;
  board.releaseEverything();
  launching::SwitchableLauncher launcher;
  ThreadManager manager(
      ThreadManager::Settings{.timeout = 10s, .threadLauncher = launcher.launcher()});
  launcher.replace(refuseTheThread);

  EXPECT_THROW(manager.addTask(TaskType::Important, &JobBoard::run, &board, 1), std::system_error);
  EXPECT_EQ(Access::ids(manager, TaskType::Important), asIds({1}));
  EXPECT_FALSE(Access::workerRunning(manager, TaskType::Important));
  EXPECT_THROW(manager.startWorker(TaskType::Important), std::system_error);

  launcher.replace(nullptr);
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(board.waitEnded(1));
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(board.startedTags(), std::vector<int>{1});
}

// With automatic start, addTask throws when the system refuses its worker's thread, and says
// that the job stays entered and which calls start its worker. While threads are refused, both
// waits throw the same instead of waiting for a worker that nobody starts; once threads can be
// made, the wait starts the worker itself and returns with the job run.
TEST(ThreadManager, WaitAfterARefusedWorkerThreadStartsTheWorkerInsteadOfWaitingForIt) {
  JobBoard board;
  board.releaseEverything();
  launching::SwitchableLauncher launcher;
  ThreadManager manager(
      ThreadManager::Settings{.timeout = 10s, .threadLauncher = launcher.launcher()});
  launcher.replace(refuseTheThread);
  try {
    manager.addTask(TaskType::Important, &JobBoard::run, &board, 1);
    ADD_FAILURE() << "addTask did not throw";
  } catch (const std::system_error& refused) {
    const std::string what = refused.what();
    EXPECT_NE(what.find("addTask"), std::string::npos) << what;
    EXPECT_NE(what.find("stay entered"), std::string::npos) << what;
    EXPECT_NE(what.find("waitUntilIdle"), std::string::npos) << what;
    EXPECT_EQ(refused.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_THROW(static_cast<void>(manager.waitUntilIdle(std::chrono::seconds(3))),
               std::system_error);
  EXPECT_THROW(manager.waitUntilIdle(), std::system_error);
  EXPECT_EQ(Access::ids(manager, TaskType::Important).size(), 1U);
  EXPECT_TRUE(board.startedTags().empty());

  launcher.replace(nullptr);
  auto waited = std::async(std::launch::async, [&manager] { manager.waitUntilIdle(); });
  const bool returned = waited.wait_for(kDeadline) == std::future_status::ready;
  if (!returned) manager.shutdown();  // ends the wait, so that the test fails instead of hanging
  EXPECT_TRUE(returned);
  EXPECT_EQ(board.startedTags(), std::vector<int>{1});
}

// A wait already under way when another thread's addTask is refused its worker's thread hears
// of it: it tries that worker itself, and throws the refusal rather than wait for good. (If the
// wait looked at the tables only after the job was entered, it is the one that starts the worker
// and is refused, and the addTask finds the worker starting.)
TEST(ThreadManager, WaitUnderWayWhenAWorkerThreadIsRefusedThrowsTheRefusal) {
  JobBoard board;
  launching::SwitchableLauncher launcher;
  ThreadManager manager(
      ThreadManager::Settings{.timeout = 10s, .threadLauncher = launcher.launcher()});
  manager.addTask(TaskType::Important, &JobBoard::run, &board, 1);
  ASSERT_TRUE(board.waitStarted(1));
  auto waited = std::async(std::launch::async, [&manager] { manager.waitUntilIdle(); });
  launcher.replace(refuseTheThread);
  // Refused to this call, or to the wait if it came first and found the worker starting.
  try {
    manager.addTask(TaskType::Normal, &JobBoard::run, &board, 2);
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
  }
  const bool returned = waited.wait_for(kDeadline) == std::future_status::ready;
  launcher.replace(nullptr);
  board.releaseEverything();
  if (!returned) manager.shutdown();
  ASSERT_TRUE(returned);
  EXPECT_THROW(waited.get(), std::system_error);
  manager.waitUntilIdle();
  EXPECT_EQ(board.startedTags(), (std::vector<int>{1, 2}));
}

// --- shutdown and destruction ------------------------------------------------------------

TEST(ThreadManagerShutdown, DropsPendingJobsUnrunAndRefusesNewOnes) {
  JobBoard board;
  board.releaseEverything();
  std::atomic<int> launches{0};
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 10s,
      .manualStart = true,
      .threadLauncher = [&launches](TaskType, const std::function<void()>&) {
        launches.fetch_add(1);
      }});
  for (int tag = 1; tag <= 6; ++tag) {
    manager.addTask(tag % 2 == 0 ? TaskType::Important : TaskType::Normal, &JobBoard::run, &board,
                    tag);
  }

  manager.shutdown();
  manager.shutdown();
  EXPECT_TRUE(Access::ids(manager, TaskType::Normal).empty());
  EXPECT_TRUE(Access::ids(manager, TaskType::Important).empty());
  EXPECT_THROW(manager.addTask(TaskType::Normal, &JobBoard::run, &board, 7), std::logic_error);
  manager.startWorkers();
  EXPECT_EQ(launches.load(), 0);
  EXPECT_TRUE(board.startedTags().empty());
}

// Every running job is asked to cancel, jobs beyond the limit never start, and on return no job
// body is left running.
TEST(ThreadManagerShutdown, CancelsRunningJobsAndWaitsForThem) {
  CancellationBoard board;
  ThreadManager manager(false, 60);
  const int limit = manager.getMaxRunningTasks();
  for (int tag = 1; tag <= limit + 3; ++tag) {
    manager.addTask(TaskType::Normal, &CancellationBoard::cooperate, &board, tag);
  }
  manager.addTask(TaskType::Important, &CancellationBoard::cooperate, &board, 0);
  ASSERT_TRUE(board.waitStarted(1));

  manager.shutdown();
  const std::vector<int> started = sorted(board.startedTags());
  EXPECT_EQ(sorted(board.endedTags()), started);
  EXPECT_LE(started.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
  EXPECT_FALSE(Access::workerRunning(manager, TaskType::Normal));
  EXPECT_FALSE(Access::workerRunning(manager, TaskType::Important));
}

TEST(ThreadManagerShutdown, WaitsForAJobThatIgnoresCancellation) {
  JobBoard board;
  std::atomic<bool> sawCancellation{false};
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  ThreadManager manager(false, 60);
  manager.addTask(TaskType::Important, [&] {
    entered.set_value();
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    sawCancellation = true;
    board.run(1);
    finished = true;
  });

  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  std::atomic<bool> returned{false};
  auto shutdown = std::async(std::launch::async, [&] {
    manager.shutdown();
    returned = true;
    return finished.load();
  });
  ASSERT_TRUE(board.waitStarted(1));
  EXPECT_TRUE(sawCancellation.load());
  EXPECT_FALSE(returned.load());
  board.release(1);
  ASSERT_EQ(shutdown.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
}

// The boards live on the heap and die right after the manager, so a job body still running
// after the destructor would touch freed memory (caught under the sanitizers).
TEST(ThreadManagerShutdown, DestructorEndsPendingCooperativeAndIgnoringJobs) {
  auto board = std::make_unique<CancellationBoard>();
  auto manager = std::make_unique<ThreadManager>(true, 60);
  manager->addTask(TaskType::Important, &CancellationBoard::ignore, board.get(), 1);
  const int limit = manager->getMaxRunningTasks();
  for (int tag = 2; tag < 2 + 2 * limit; ++tag) {
    manager->addTask(tag % 2 == 0 ? TaskType::Important : TaskType::Normal,
                     &CancellationBoard::cooperate, board.get(), tag);
  }
  manager->startWorker(TaskType::Important);
  // The job that ignores its cancellation is running, so the destructor must wait for it.
  ASSERT_TRUE(board->waitStartedTag(1));

  manager.reset();
  const std::vector<int> started = sorted(board->startedTags());
  EXPECT_EQ(sorted(board->endedTags()), started);
  EXPECT_TRUE(std::find(started.begin(), started.end(), 1) != started.end());
  for (const int tag : started) EXPECT_TRUE(tag % 2 == 0 || tag == 1) << tag;  // no Normal job
  board.reset();
}

// A job that shutdown drops is destroyed by the thread that shuts down; a destructor of its
// arguments that calls shutdown() again returns at once, and the outer call finishes the work.
TEST(ThreadManagerShutdown, ADroppedJobsDestructorMayCallShutdownAgain) {
  struct CallsShutdown {
    ThreadManager* manager;
    explicit CallsShutdown(ThreadManager* m) : manager(m) {}
    CallsShutdown(const CallsShutdown&) = default;
    CallsShutdown(CallsShutdown&& other) noexcept
        : manager(std::exchange(other.manager, nullptr)) {}
    CallsShutdown& operator=(const CallsShutdown&) = delete;
    CallsShutdown& operator=(CallsShutdown&&) = delete;
    ~CallsShutdown() {
      if (manager != nullptr) manager->shutdown();
    }
  };
  auto manager = std::make_unique<ThreadManager>(true, 60);
  manager->addTask(
      TaskType::Normal, [](const CallsShutdown&) {}, CallsShutdown(manager.get()));
  auto stopped = std::make_shared<std::promise<void>>();
  std::thread stopper([&manager, stopped] {
    manager->shutdown();
    stopped->set_value();
  });
  const bool returned = stopped->get_future().wait_for(kDeadline) == std::future_status::ready;
  if (!returned) {
    ADD_FAILURE() << "shutdown did not return";
    stopper.detach();
    std::abort();  // the manager cannot be destroyed while shutdown hangs
  }
  stopper.join();
}

// --- failing copies ------------------------------------------------------------------------

// An argument whose copy fails once `copiesAllowed` copies have been made.
struct FragileArgument {
  std::shared_ptr<std::atomic<int>> copiesAllowed;
  explicit FragileArgument(int allowed)
      : copiesAllowed(std::make_shared<std::atomic<int>>(allowed)) {}
  FragileArgument(const FragileArgument& other) : copiesAllowed(other.copiesAllowed) {
    if (copiesAllowed->fetch_sub(1) <= 0) throw std::runtime_error("copy failed");
  }
  FragileArgument(FragileArgument&&) noexcept = default;
  FragileArgument& operator=(const FragileArgument&) = delete;
  FragileArgument& operator=(FragileArgument&&) = delete;
  ~FragileArgument() = default;
};

TEST(ThreadManagerCallbacks, AFailingCopyAtSubmissionEntersNothingAndFreesTheLock) {
  ThreadManager manager(true, 10);
  const FragileArgument fragile(0);
  EXPECT_THROW(manager.addTask(
                   TaskType::Normal, [](const FragileArgument&) {}, fragile),
               std::runtime_error);
  manager.addTask(TaskType::Normal, [] {});
  EXPECT_EQ(Access::ids(manager, TaskType::Normal), std::vector<std::int32_t>{1});
}

// The worker copies each job it starts. A copy that fails there has no caller to go to: the
// worker treats the job as one that failed, reaps it unrun and goes on with the others.
TEST(ThreadManagerCallbacks, AFailingCopyInTheWorkerNeitherEndsTheProcessNorStopsTheWorker) {
  std::atomic<int> fragileRuns{0};
  std::atomic<int> laterRuns{0};
  ThreadManager manager(false, 1);
  // A temporary is moved into the job, so the worker's copy is the first, and it fails.
  manager.addTask(
      TaskType::Normal, [&fragileRuns](const FragileArgument&) { ++fragileRuns; },
      FragileArgument(0));
  manager.addTask(TaskType::Normal, [&laterRuns] { ++laterRuns; });
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(fragileRuns.load(), 0);
  EXPECT_EQ(laterRuns.load(), 1);
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

// --- job code that calls back into the manager ---------------------------------------------

// A callable whose copies and destruction call back into the manager that runs it: each copy
// submits a small job, and each destruction asks for a worker, which takes the manager's lock.
// The worker copies the job for its Task and destroys the table's copy when it reaps the job,
// so a lock held around either would deadlock that worker. Moves do not call back.
struct CallingBack {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int liveCopies = 0;    // guarded by mutex
    int submitted = 0;     // guarded by mutex
    int nestedRan = 0;     // guarded by mutex
    bool bodyRan = false;  // guarded by mutex

    void update(const std::function<void()>& change) {
      std::lock_guard lock(mutex);
      change();
      changed.notify_all();
    }
  };

  CallingBack(ThreadManager& m, std::shared_ptr<Shared> s) : manager(&m), shared(std::move(s)) {
    shared->update([this] { ++shared->liveCopies; });
  }
  CallingBack(const CallingBack& other) : manager(other.manager), shared(other.shared) {
    shared->update([this] { ++shared->liveCopies; });
    manager->addTask(TaskType::Normal, [s = shared] { s->update([&s] { ++s->nestedRan; }); });
    shared->update([this] { ++shared->submitted; });
  }
  CallingBack(CallingBack&& other) noexcept
      : manager(std::exchange(other.manager, nullptr)), shared(std::move(other.shared)) {}
  CallingBack& operator=(const CallingBack&) = delete;
  CallingBack& operator=(CallingBack&&) = delete;
  ~CallingBack() {
    if (manager == nullptr) return;
    manager->startWorker(TaskType::Important);
    shared->update([this] { --shared->liveCopies; });
  }

  void operator()() const {
    shared->update([this] { shared->bodyRan = true; });
  }

  ThreadManager* manager;
  std::shared_ptr<Shared> shared;
};

TEST(ThreadManagerCallbacks, AJobsCopyAndDestructorMayCallBackIntoTheManager) {
  const auto shared = std::make_shared<CallingBack::Shared>();
  ThreadManager manager(false, 60);
  manager.addTask(TaskType::Normal, CallingBack(manager, shared));

  // Every copy is gone before the manager is, so no destructor calls into a destroyed one.
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(shared->changed.wait_for(lock, kDeadline,
                                       [&] {
                                         return shared->bodyRan && shared->submitted > 0 &&
                                                shared->nestedRan == shared->submitted &&
                                                shared->liveCopies == 0;
                                       }))
      << "body ran " << shared->bodyRan << ", nested jobs " << shared->nestedRan << " of "
      << shared->submitted << ", copies alive " << shared->liveCopies;
}

// shutdown() waits until no job body runs, and so would wait for the one it is called from, or,
// called from a job's copy, for the worker that makes it. It refuses instead, and the manager
// goes on as before.
TEST(ThreadManagerCallbacks, ShutdownFromJobCodeThrowsAndChangesNothing) {
  struct CopyCallsShutdown {
    ThreadManager* manager;
    std::shared_ptr<std::promise<std::string>> refusal;
    CopyCallsShutdown(ThreadManager* m, std::shared_ptr<std::promise<std::string>> r)
        : manager(m), refusal(std::move(r)) {}
    CopyCallsShutdown(const CopyCallsShutdown& other)
        : manager(other.manager), refusal(other.refusal) {
      try {
        manager->shutdown();
        refusal->set_value("returned");
      } catch (const std::logic_error& error) {
        refusal->set_value(error.what());
      }
    }
    CopyCallsShutdown(CopyCallsShutdown&&) noexcept = default;
    CopyCallsShutdown& operator=(const CopyCallsShutdown&) = delete;
    CopyCallsShutdown& operator=(CopyCallsShutdown&&) = delete;
    ~CopyCallsShutdown() = default;
    void operator()() const {}
  };

  ThreadManager manager(false, 60);
  std::promise<std::string> fromBody;
  manager.addTask(TaskType::Normal, [&] {
    try {
      manager.shutdown();
      fromBody.set_value("returned");
    } catch (const std::logic_error& error) {
      fromBody.set_value(error.what());
    }
  });
  auto fromCopy = std::make_shared<std::promise<std::string>>();
  manager.addTask(TaskType::Important, CopyCallsShutdown(&manager, fromCopy));

  std::future<std::string> refusals[] = {fromBody.get_future(), fromCopy->get_future()};
  for (std::future<std::string>& refusal : refusals) {
    ASSERT_EQ(refusal.wait_for(kDeadline), std::future_status::ready);
    EXPECT_NE(refusal.get().find("called from one of its own jobs"), std::string::npos);
  }
  std::promise<void> later;
  manager.addTask(TaskType::Normal, [&later] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kDeadline), std::future_status::ready);
}

// A job may own its manager and destroy it, say on a quit command: the destructor waits for the
// other bodies, which it asks to cancel, but not for the one it runs in.
TEST(ThreadManagerCallbacks, DestructorFromOneOfItsJobsWaitsForTheOtherBodiesOnly) {
  auto holder = std::make_unique<ThreadManager>(true, 60);
  std::atomic<bool> otherEnded{false};
  std::latch otherStarted(1);
  std::promise<bool> destroyed;  // whether the other body had ended by the destructor's return
  holder->addTask(TaskType::Important, [&] {
    otherStarted.count_down();
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    otherEnded = true;
  });
  holder->addTask(TaskType::Important, [&] {
    otherStarted.wait();
    holder.reset();
    destroyed.set_value(otherEnded.load());
  });
  ThreadManager* const manager = holder.get();
  manager->startWorker(TaskType::Important);  // the last use of `holder` on this thread

  std::future<bool> result = destroyed.get_future();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The worker goes on after the copy it makes returns, so a copy that destroys the manager would
// leave the worker in freed memory: the process ends with a reason instead.
TEST(ThreadManagerCallbacksDeathTest, DestructorFromAJobsCopyInTheWorkerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct CopyDestroys {
    std::unique_ptr<ThreadManager>* holder;
    explicit CopyDestroys(std::unique_ptr<ThreadManager>* h) : holder(h) {}
    CopyDestroys(const CopyDestroys& other) : holder(other.holder) { holder->reset(); }
    CopyDestroys(CopyDestroys&&) noexcept = default;
    CopyDestroys& operator=(const CopyDestroys&) = delete;
    CopyDestroys& operator=(CopyDestroys&&) = delete;
    ~CopyDestroys() = default;
    void operator()() const {}
  };
  EXPECT_DEATH(
      {
        auto holder = std::make_unique<ThreadManager>(true, 60);
        holder->addTask(TaskType::Normal, CopyDestroys(&holder));
        holder->startWorker(TaskType::Normal);
        std::promise<void>().get_future().wait();  // until the process ends
      },
      "ThreadManager destroyed from the copy of a job that a worker makes for its Task");
}

// exit() from the end-of-job handler that a worker calls (here for a job whose copy failed)
// destroys a static manager on that worker: the reason names the handler, not a job's copy.
TEST(ThreadManagerCallbacksDeathTest, ExitFromTheHandlerOnAWorkerNamesTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static ThreadManager manager(true, 60);
        manager.setJobEndHandler([](const Utils::JobOutcome&) { std::exit(0); });
        manager.addTask(
            TaskType::Normal, [](const FragileArgument&) {}, FragileArgument(0));
        manager.startWorker(TaskType::Normal);
        std::promise<void>().get_future().wait();  // until the process ends
      },
      "ThreadManager destroyed from the destruction of a job's copy, or the end-of-job handler of "
      "a job that did not run, on a worker");
}

// --- waiting until idle --------------------------------------------------------------------

// The waiter notes how many jobs had ended when it returned: all of them, or it returned early.
TEST(ThreadManagerWait, ReturnsOnlyAfterTheLastJobHasEnded) {
  JobBoard board;
  ThreadManager manager(false, 60);
  constexpr int kJobs = 4;
  for (int tag = 1; tag <= kJobs; ++tag) {
    manager.addTask(tag % 2 == 0 ? TaskType::Important : TaskType::Normal, &JobBoard::run, &board,
                    tag);
  }
  auto waiter = std::async(std::launch::async, [&] {
    manager.waitUntilIdle();
    return board.endedTags().size();
  });
  // Released one at a time, in the order the gate starts them: the Important ones first.
  const int order[kJobs] = {2, 4, 1, 3};
  for (std::size_t i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(board.waitStarted(i + 1));
    EXPECT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready) << order[i];
    board.release(order[i]);
  }
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
  EXPECT_TRUE(Access::ids(manager, TaskType::Normal).empty());
  EXPECT_TRUE(Access::ids(manager, TaskType::Important).empty());
}

// Each job submits the next before it ends, so the tables are never empty until the last one
// has run; the first is held until the waiter has begun.
TEST(ThreadManagerWait, JobsSubmittedWhileItWaitsAreWaitedForToo) {
  constexpr int kChain = 5;
  JobBoard board;
  std::atomic<int> ran{0};
  ThreadManager manager(false, 60);
  std::function<void(int)> link = [&](int step) {
    if (step == 0) board.run(0);
    if (step < kChain) manager.addTask(TaskType::Normal, link, step + 1);
    ran.fetch_add(1);
  };
  manager.addTask(TaskType::Important, link, 0);
  ASSERT_TRUE(board.waitStarted(1));
  auto waiter = std::async(std::launch::async, [&] {
    manager.waitUntilIdle();
    return ran.load();
  });
  manager.addTask(TaskType::Normal, [&ran] { ran.fetch_add(1); });  // from outside, too
  board.release(0);
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get(), kChain + 2);
}

TEST(ThreadManagerWait, TheLimitPassesFirstWhileAJobRunsAndNotOnceIdle) {
  JobBoard board;
  ThreadManager manager(false, 60);
  EXPECT_TRUE(manager.waitUntilIdle(std::chrono::milliseconds(0)));  // nothing submitted
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  ASSERT_TRUE(board.waitStarted(1));
  EXPECT_FALSE(manager.waitUntilIdle(std::chrono::milliseconds(50)));
  EXPECT_TRUE(board.endedTags().empty());
  board.release(1);
  EXPECT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(board.endedTags(), std::vector<int>{1});
}

// The job sees its 1-second timeout and goes on until the test lets it end: the waiter must
// still be waiting when it is released, and return once it has ended.
TEST(ThreadManagerWait, WaitsForAJobThatIgnoresItsCancellation) {
  JobBoard board;
  std::atomic<bool> sawCancellation{false};
  ThreadManager manager(false, 1);
  manager.addTask(TaskType::Normal, [&] {
    while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
    sawCancellation = true;
    board.run(1);  // work that ignores the request
  });
  auto waiter = std::async(std::launch::async, [&] {
    manager.waitUntilIdle();
    return board.endedTags().size();
  });
  ASSERT_TRUE(board.waitStarted(1));
  EXPECT_TRUE(sawCancellation.load());
  EXPECT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  board.release(1);
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1U);
}

// With manual start and jobs that no worker runs, nothing in a single-threaded program would
// end the wait: the form without a limit refuses, the one with a limit waits, and a worker
// started from another thread ends that wait.
TEST(ThreadManagerWait, ManualStartWithoutAWorkerRefusesOrWaitsWithALimit) {
  std::atomic<int> ran{0};
  ThreadManager manager(true, 60);
  manager.waitUntilIdle();  // nothing to wait for
  manager.addTask(TaskType::Important, [&ran] { ran.fetch_add(1); });
  EXPECT_THROW(manager.waitUntilIdle(), std::logic_error);
  EXPECT_FALSE(manager.waitUntilIdle(std::chrono::milliseconds(20)));

  std::thread starter([&manager] { manager.startWorkers(); });
  EXPECT_TRUE(manager.waitUntilIdle(kDeadline));
  starter.join();
  EXPECT_EQ(ran.load(), 1);
  manager.waitUntilIdle();
}

// It would wait for the job it is called from: both forms refuse, and the manager goes on.
TEST(ThreadManagerWait, FromOneOfItsJobsThrows) {
  ThreadManager manager(false, 60);
  std::promise<std::string> unlimited;
  std::promise<std::string> limited;
  manager.addTask(TaskType::Normal, [&] {
    try {
      manager.waitUntilIdle();
      unlimited.set_value("returned");
    } catch (const std::logic_error& error) {
      unlimited.set_value(error.what());
    }
    try {
      limited.set_value(manager.waitUntilIdle(kDeadline) ? "returned true" : "returned false");
    } catch (const std::logic_error& error) {
      limited.set_value(error.what());
    }
  });
  for (std::promise<std::string>* refusal : {&unlimited, &limited}) {
    auto answer = refusal->get_future();
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_NE(answer.get().find("called from one of its own jobs"), std::string::npos);
  }
  EXPECT_TRUE(manager.waitUntilIdle(kDeadline));
}

TEST(ThreadManagerWait, AfterShutdownReturnsAtOnce) {
  ThreadManager manager(true, 60);
  manager.addTask(TaskType::Normal, [] {});
  manager.shutdown();
  manager.waitUntilIdle();
  EXPECT_TRUE(manager.waitUntilIdle(std::chrono::milliseconds(0)));
}

// Any limit works: one too long for the clock waits as long as it takes, one of zero or less
// only looks.
TEST(ThreadManagerWait, TheLongestAndShortestLimitsWork) {
  using std::chrono::milliseconds;
  JobBoard board;
  ThreadManager manager(false, 60);
  for (const milliseconds limit : {milliseconds::max(), milliseconds::min(), milliseconds(0)}) {
    EXPECT_TRUE(manager.waitUntilIdle(limit)) << limit.count();
  }
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 1);
  ASSERT_TRUE(board.waitStarted(1));
  EXPECT_FALSE(manager.waitUntilIdle(milliseconds::min()));
  auto waiter =
      std::async(std::launch::async, [&] { return manager.waitUntilIdle(milliseconds::max()); });
  board.release(1);
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(board.endedTags(), std::vector<int>{1});
}

// --- every copy gone on return ---------------------------------------------------------------

// The live copies of one round's bound arguments, owned by the caller and freed as soon as the
// call that promised every copy gone has returned. Each argument counts itself from
// construction to destruction and writes here when destroyed, so a copy destroyed late is
// counted, and under AddressSanitizer is a use after free.
struct CopyCount {
  std::atomic<int> live{0};
};

struct CountedArgument {
  CopyCount* count;
  explicit CountedArgument(CopyCount* c) : count(c) { count->live.fetch_add(1); }
  CountedArgument(const CountedArgument& other) : count(other.count) { count->live.fetch_add(1); }
  CountedArgument(CountedArgument&& other) noexcept : count(other.count) {
    count->live.fetch_add(1);
  }
  CountedArgument& operator=(const CountedArgument&) = delete;
  CountedArgument& operator=(CountedArgument&&) = delete;
  ~CountedArgument() { count->live.fetch_sub(1); }
};

enum class Ending { WaitUntilIdle, Shutdown, Destructor };

struct CopiesCase {
  const char* name;
  Ending ending;
  int timeoutSeconds;  // 0: many bodies end unrun, cancelled by their timeout
};

// Forty jobs in both classes, ended by each of the three calls; every copy of every job (the
// table's, each Task's, each body's), whether its body ran, never ran, or was dropped, must be
// gone when the call returns.
TEST(ThreadManagerCopies, EveryCopyOfEveryJobIsGoneWhenTheWaitReturns) {
  const CopiesCase cases[] = {
      {"waitUntilIdle", Ending::WaitUntilIdle, 10},
      {"waitUntilIdle, zero timeout", Ending::WaitUntilIdle, 0},
      {"shutdown", Ending::Shutdown, 10},
      {"shutdown, zero timeout", Ending::Shutdown, 0},
      {"destructor", Ending::Destructor, 10},
      {"destructor, zero timeout", Ending::Destructor, 0},
  };
  constexpr int kRounds = 25;
  constexpr int kJobs = 40;
  for (const CopiesCase& c : cases) {
    int lateCopies = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto count = std::make_unique<CopyCount>();
      auto manager = std::make_unique<ThreadManager>(false, c.timeoutSeconds);
      manager->setBusyPolling(round % 2 == 0);
      for (int i = 0; i < kJobs; ++i) {
        manager->addTask(
            i % 3 == 0 ? TaskType::Important : TaskType::Normal,
            [](const CountedArgument&) { std::this_thread::yield(); },
            CountedArgument(count.get()));
      }
      switch (c.ending) {
        case Ending::WaitUntilIdle:
          manager->waitUntilIdle();
          break;
        case Ending::Shutdown:
          manager->shutdown();
          break;
        case Ending::Destructor:
          manager.reset();
          break;
      }
      lateCopies += count->live.load();
      count.reset();
    }
    EXPECT_EQ(lateCopies, 0) << c.name << ": copies alive on return, over " << kRounds << " rounds";
  }
}

// --- how each job ended: the end-of-job handler ---------------------------------------------

using Utils::JobEnd;
using Utils::JobOutcome;

// What an end-of-job handler was told, in order, and waits for a number of reports.
class EndLog {
 public:
  Utils::JobEndHandler handler() {
    return [this](const JobOutcome& outcome) { record(outcome); };
  }
  void record(const JobOutcome& outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(outcome);
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return outcomes.size() >= count; });
  }
  std::vector<JobOutcome> all() {
    std::lock_guard lock(mutex);
    return outcomes;
  }
  // The one report of `id`; fails the test when there is none or more than one.
  JobOutcome of(std::int32_t id) {
    std::vector<JobOutcome> found;
    for (const JobOutcome& outcome : all()) {
      if (outcome.id == id) found.push_back(outcome);
    }
    EXPECT_EQ(found.size(), 1U) << "reports of job " << id;
    return found.empty() ? JobOutcome{id, TaskType::Normal, JobEnd::Returned, {}} : found[0];
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<JobOutcome> outcomes;
};

std::string messageOf(const std::exception_ptr& error) {
  if (!error) return "(none)";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

void waitForCancellation() {
  while (!Concurrency::is_task_cancellation_requested()) std::this_thread::yield();
}

struct EndingCase {
  const char* name;
  TaskType type;
  std::function<void()> job;
  JobEnd end;
  const char* error;  // the message of the exception reported, or nullptr for none
  TaskType reportedType;
};

// One job per way of ending, all in one manager under a 1-second timeout. The last row stays
// in its table until shutdown drops it. Every report has been made by the time waitUntilIdle()
// returns, so they are read without waiting.
TEST(ThreadManagerEndHandler, ToldOnceOfEachJobHowItEnded) {
  const EndingCase cases[] = {
      {"returns", TaskType::Normal, [] {}, JobEnd::Returned, nullptr, TaskType::Normal},
      {"returns after its timeout, ignoring it", TaskType::Important, [] { waitForCancellation(); },
       JobEnd::Returned, nullptr, TaskType::Important},
      {"throws", TaskType::Important, [] { throw std::runtime_error("job failure"); },
       JobEnd::Threw, "job failure", TaskType::Important},
      {"throws a non-exception", static_cast<TaskType>(2), [] { throw 7; }, JobEnd::Threw,
       "(not a std::exception)", TaskType::Normal},
      {"cancels itself", TaskType::Normal, [] { Concurrency::cancel_current_task(); },
       JobEnd::CancelledItself, nullptr, TaskType::Normal},
      {"cancels itself once its timeout asks", TaskType::Normal,
       [] {
         waitForCancellation();
         Concurrency::cancel_current_task();
       },
       JobEnd::CancelledWhileRunning, nullptr, TaskType::Normal},
  };
  constexpr std::size_t kRan = std::size(cases);
  EndLog log;
  ThreadManager manager(false, 1);
  manager.setJobEndHandler(log.handler());
  for (const EndingCase& c : cases) manager.addTask(c.type, c.job);
  manager.waitUntilIdle();
  EXPECT_EQ(log.all().size(), kRan);

  manager.setManualStart(true);
  manager.addTask(TaskType::Important, [] { ADD_FAILURE() << "a dropped job ran"; });
  manager.shutdown();

  ASSERT_EQ(log.all().size(), kRan + 1);
  for (std::size_t i = 0; i < kRan; ++i) {
    const EndingCase& c = cases[i];
    const JobOutcome outcome = log.of(static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(outcome.end, c.end) << c.name;
    EXPECT_EQ(outcome.type, c.reportedType) << c.name;
    EXPECT_EQ(messageOf(outcome.error), c.error ? c.error : "(none)") << c.name;
  }
  const JobOutcome dropped = log.of(static_cast<std::int32_t>(kRan + 1));
  EXPECT_EQ(dropped.end, JobEnd::DroppedByShutdown);
  EXPECT_EQ(dropped.type, TaskType::Important);
  EXPECT_FALSE(dropped.error);
}

// The copy of a job that its body ran is destroyed before the job's end is reported: the
// handler sees only the table's copy of a bound argument alive, whether the job returned or
// threw, through addTask or submit.
TEST(ThreadManagerEndHandler, SeesOnlyTheTablesCopyOfABoundArgumentOfAJobThatRan) {
  CopyCount count;
  std::mutex mutex;
  std::vector<std::pair<JobEnd, int>> seen;  // the end reported, and the copies alive then
  // An addTask job that threw is reaped at its timeout: a short one.
  ThreadManager manager(true, 1);
  manager.setJobEndHandler([&](const JobOutcome& outcome) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(outcome.end, count.live.load());
  });
  const auto returns = [](const CountedArgument&) {};
  const auto throws = [](const CountedArgument&) { throw std::runtime_error("threw"); };
  const CountedArgument argument(&count);
  manager.addTask(TaskType::Normal, returns, argument);
  manager.addTask(TaskType::Normal, throws, argument);
  auto submittedReturns = manager.submit(TaskType::Important, returns, argument);
  auto submittedThrows = manager.submit(TaskType::Important, throws, argument);
  // The caller's argument and the four tables' copies.
  ASSERT_EQ(count.live.load(), 5);
  // One job at a time, so that no other job's copy is alive at a report.
  manager.setMaxRunningTasks(1);
  manager.startWorker(TaskType::Important);
  ASSERT_TRUE(Access::waitFor(manager, [](const auto& important, const auto&, bool running, bool) {
    return important.empty() && !running;
  }));
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4U);
  const int remaining = 5;  // the caller's and the four tables' copies
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, i % 2 == 0 ? JobEnd::Returned : JobEnd::Threw) << "report " << i;
    // The caller's and the table copies of this job and of those not yet run: each reaped job's
    // table copy goes before the next job starts.
    EXPECT_EQ(seen[i].second, remaining - static_cast<int>(i)) << "report " << i;
  }
}

// A zero timeout races each job against its own timer, and now and then the timer wins: the
// job is never called. Rounds go on until one such job is seen; in every round, each job is
// reported exactly once, as returned if its body ran and as timed out if it did not.
TEST(ThreadManagerEndHandler, AJobWhoseTimeoutCameBeforeItWasCalledIsReportedUnrun) {
  constexpr int kJobsPerRound = 400;
  bool sawUnrun = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sawUnrun && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::atomic<int>> runs(kJobsPerRound + 1);
    EndLog log;
    ThreadManager manager(true, 0);
    manager.setMaxRunningTasks(kJobsPerRound);  // the whole round starts in one turn
    manager.setJobEndHandler(log.handler());
    for (int id = 1; id <= kJobsPerRound; ++id) {
      manager.addTask(TaskType::Important, [&runs, id] { runs[static_cast<std::size_t>(id)]++; });
    }
    manager.startWorkers();
    manager.waitUntilIdle();
    ASSERT_EQ(log.all().size(), static_cast<std::size_t>(kJobsPerRound));
    for (int id = 1; id <= kJobsPerRound; ++id) {
      const int ran = runs[static_cast<std::size_t>(id)].load();
      ASSERT_LE(ran, 1) << id;
      const JobEnd end = log.of(id).end;
      EXPECT_EQ(end, ran == 1 ? JobEnd::Returned : JobEnd::TimedOutBeforeStart) << id;
      sawUnrun = sawUnrun || ran == 0;
    }
  }
  EXPECT_TRUE(sawUnrun) << "every job ran before its zero timeout for a minute";
}

// Started jobs that shutdown finds not yet called are reported dropped, and never run, like
// those still in their tables; the one running reports how it ended.
TEST(ThreadManagerEndHandler, ShutdownReportsEveryJobItDroppedAndWaitsForTheReports) {
  EndLog log;
  std::atomic<int> ran{0};
  auto manager = std::make_unique<ThreadManager>(false, 60);
  manager->setJobEndHandler(log.handler());
  JobBoard board;
  manager->addTask(TaskType::Important, [&] {
    board.run(1);
    waitForCancellation();
    Concurrency::cancel_current_task();
  });
  ASSERT_TRUE(board.waitStarted(1));
  for (int i = 0; i < 20; ++i) manager->addTask(TaskType::Normal, [&ran] { ran.fetch_add(1); });
  board.release(1);
  manager.reset();

  const std::vector<JobOutcome> outcomes = log.all();
  ASSERT_EQ(outcomes.size(), 21U);
  EXPECT_EQ(log.of(1).end, JobEnd::CancelledWhileRunning);
  for (std::int32_t id = 2; id <= 21; ++id) {
    EXPECT_EQ(log.of(id).end, JobEnd::DroppedByShutdown) << id;
  }
  EXPECT_EQ(ran.load(), 0);
}

// A handler that throws changes nothing: each job is still reported once, the worker and the
// pool threads go on, and later jobs run and are reported.
TEST(ThreadManagerEndHandler, AnExceptionFromTheHandlerIsDropped) {
  EndLog log;
  ThreadManager manager(false, 1);
  manager.setJobEndHandler([&log](const JobOutcome& outcome) {
    log.record(outcome);
    throw std::runtime_error("handler failure");
  });
  manager.addTask(TaskType::Normal, [] {});
  manager.addTask(TaskType::Important, [] { throw std::runtime_error("job failure"); });
  manager.waitUntilIdle();
  manager.addTask(TaskType::Normal, [] {});
  manager.waitUntilIdle();
  ASSERT_EQ(log.all().size(), 3U);
  EXPECT_EQ(log.of(1).end, JobEnd::Returned);
  EXPECT_EQ(log.of(2).end, JobEnd::Threw);
  EXPECT_EQ(log.of(3).end, JobEnd::Returned);
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

// The handler runs under no lock of the manager, so it may submit (a lock would deadlock
// addTask), and it is refused a wait for the manager wherever it runs: after a body, and on
// the thread that shuts down. The refusal names the handler.
TEST(ThreadManagerEndHandler, TheHandlerMaySubmitButNotWaitForTheManager) {
  std::mutex mutex;
  std::vector<std::string> refusals;  // guarded by mutex
  EndLog log;
  ThreadManager manager(false, 60);
  manager.setJobEndHandler([&](const JobOutcome& outcome) {
    std::string waitRefusal = "waited";
    std::string shutdownRefusal = "shut down";
    try {
      manager.waitUntilIdle();
    } catch (const std::logic_error& error) {
      waitRefusal = error.what();
    }
    try {
      manager.shutdown();
    } catch (const std::logic_error& error) {
      shutdownRefusal = error.what();
    }
    {
      std::lock_guard lock(mutex);
      refusals.push_back(waitRefusal);
      refusals.push_back(shutdownRefusal);
    }
    if (outcome.id == 1) manager.addTask(TaskType::Normal, [] {});
    log.record(outcome);
  });
  manager.addTask(TaskType::Normal, [] {});
  ASSERT_TRUE(log.waitFor(2));
  manager.waitUntilIdle();
  manager.setManualStart(true);
  manager.addTask(TaskType::Normal, [] {});
  manager.shutdown();

  ASSERT_EQ(log.all().size(), 3U);
  EXPECT_EQ(log.of(2).end, JobEnd::Returned);
  EXPECT_EQ(log.of(3).end, JobEnd::DroppedByShutdown);
  std::lock_guard lock(mutex);
  EXPECT_EQ(refusals.size(), 6U);
  for (const std::string& refusal : refusals) {
    EXPECT_NE(refusal.find("called from its end-of-job handler"), std::string::npos) << refusal;
  }
}

TEST(ThreadManagerEndHandler, AnEmptyHandlerTurnsTheReportsOff) {
  EndLog log;
  ThreadManager manager(false, 60);
  manager.setJobEndHandler(log.handler());
  manager.addTask(TaskType::Normal, [] {});
  manager.waitUntilIdle();
  manager.setJobEndHandler(nullptr);
  manager.addTask(TaskType::Normal, [] {});
  manager.waitUntilIdle();
  manager.setManualStart(true);
  manager.addTask(TaskType::Normal, [] {});
  manager.shutdown();
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_EQ(log.of(1).end, JobEnd::Returned);
}

// --- a sleeping worker -----------------------------------------------------------------------

// A worker with busy polling off, asleep while it holds a running job, is woken by each event
// it waits for. Nothing else would wake it before the held job ends: without the wake-up the
// second job would start only then, the worker would stay asleep, and shutdown would wait for
// a job that nobody cancels until its timeout. The worker's thread is seen asleep in the kernel.
class SleepingWorker : public testing::Test {
 protected:
  void SetUp() override {
    manager.setMaxRunningTasks(4);
    manager.setBusyPolling(false);
    manager.addTask(TaskType::Normal, [this] {
      board.run(1);
      waitForCancellation();
    });
    manager.startWorker(TaskType::Normal);
    ASSERT_TRUE(board.waitStarted(1));
    ASSERT_TRUE(waiting::holdsWithin([this] { return workerSleeps(); }));
  }
  void TearDown() override { board.releaseEverything(); }

  [[nodiscard]] bool workerSleeps() const {
    const pid_t thread = workerThread.load();
    return thread != 0 && threadstate::sleeps(thread);
  }

  JobBoard board;
  std::atomic<pid_t> workerThread{0};
  ThreadManager manager{
      ThreadManager::Settings{.timeout = 40s,
                              .manualStart = true,
                              .threadLauncher = [this](TaskType, std::function<void()> loop) {
                                std::thread([this, loop = std::move(loop)] {
                                  workerThread.store(threadstate::currentThread());
                                  loop();
                                }).detach();
                              }}};
};

TEST_F(SleepingWorker, IsWokenByAJobEnteringItsTable) {
  manager.addTask(TaskType::Normal, &JobBoard::run, &board, 2);  // manual start: no startWorker
  EXPECT_TRUE(board.waitStarted(2)) << "the second job waits for the first";
}

TEST_F(SleepingWorker, IsWokenByTurningBusyPollingOn) {
  manager.setBusyPolling(true);
  EXPECT_TRUE(waiting::holdsWithin([this] { return !workerSleeps(); }))
      << "the worker sleeps on with busy polling on";
}

TEST_F(SleepingWorker, IsWokenByShutdown) {
  board.release(1);
  auto stopping = std::async(std::launch::async, [this] { manager.shutdown(); });
  EXPECT_EQ(stopping.wait_for(kDeadline), std::future_status::ready)
      << "shutdown waits for a job that nobody cancels";
}

// --- reports of jobs that did not run ----------------------------------------------------------

// A job whose copy fails in the worker never runs, and the report says why.
TEST(ThreadManagerEndHandler, AJobWhoseCopyFailedInTheWorkerIsReportedWithItsException) {
  EndLog log;
  ThreadManager manager(false, 60);
  manager.setJobEndHandler(log.handler());
  manager.addTask(
      TaskType::Normal, [](const FragileArgument&) { ADD_FAILURE() << "ran"; }, FragileArgument(0));
  manager.waitUntilIdle();
  const JobOutcome outcome = log.of(1);
  EXPECT_EQ(outcome.end, JobEnd::Threw);
  EXPECT_EQ(messageOf(outcome.error), "copy failed");
}

// An argument whose copy, made by the worker for the job's Task, counts down `copying` (if any),
// waits for `gate` and then lingers a while: the Task is built only once the gate has opened.
struct GatedArgument {
  std::latch* copying;
  std::shared_future<void> gate;
  std::chrono::milliseconds linger;
  GatedArgument(std::latch* c, std::shared_future<void> g, std::chrono::milliseconds l)
      : copying(c), gate(std::move(g)), linger(l) {}
  GatedArgument(const GatedArgument& other)
      : copying(other.copying), gate(other.gate), linger(other.linger) {
    if (copying != nullptr) copying->count_down();
    gate.wait();
    std::this_thread::sleep_for(linger);
  }
  GatedArgument(GatedArgument&&) noexcept = default;
  GatedArgument& operator=(const GatedArgument&) = delete;
  GatedArgument& operator=(GatedArgument&&) = delete;
  ~GatedArgument() = default;
};

// Jobs 1 and 2 are being started when shutdown closes the manager (their copies wait for the
// report of job 3, which shutdown drops): their bodies are turned away, and they are reported
// dropped by shutdown. Job 2's copy lingers so that job 1's Task has ended by the time the
// worker looks at it, which is when a turned-away body could be taken for one whose timeout
// came first; the reports are right whatever the timing.
TEST(ThreadManagerEndHandler, ABodyTurnedAwayByShutdownIsReportedDropped) {
  EndLog log;
  std::promise<void> dropped;
  const std::shared_future<void> gate = dropped.get_future().share();
  ThreadManager manager(true, 60);
  manager.setMaxRunningTasks(2);
  manager.setJobEndHandler([&](const JobOutcome& outcome) {
    log.record(outcome);
    if (outcome.id == 3) dropped.set_value();
  });
  std::latch copying(1);
  manager.addTask(
      TaskType::Normal, [](const GatedArgument&) { ADD_FAILURE() << "ran"; },
      GatedArgument(&copying, gate, std::chrono::milliseconds(0)));
  manager.addTask(
      TaskType::Normal, [](const GatedArgument&) { ADD_FAILURE() << "ran"; },
      GatedArgument(nullptr, gate, std::chrono::milliseconds(300)));
  manager.addTask(TaskType::Normal, [] { ADD_FAILURE() << "ran"; });
  manager.startWorker(TaskType::Normal);
  copying.wait();
  manager.shutdown();

  ASSERT_EQ(log.all().size(), 3U);
  for (std::int32_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(log.of(id).end, JobEnd::DroppedByShutdown) << id;
  }
}

// --- concurrency ---------------------------------------------------------------------------

TEST(ThreadManagerStress, ConcurrentSubmittersRunEveryJobExactlyOnce) {
  constexpr int kSubmitters = 6;
  constexpr int kJobsEach = 1500;
  constexpr int kJobs = kSubmitters * kJobsEach;
  std::vector<std::atomic<int>> slots(kJobs);
  std::mutex mutex;
  std::condition_variable allDone;
  int done = 0;
  const auto mark = [&](int slot) {
    slots[static_cast<std::size_t>(slot)].fetch_add(1);
    std::lock_guard lock(mutex);
    if (++done == kJobs) allDone.notify_all();
  };

  ThreadManager manager(false, 60);
  std::latch go(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      go.arrive_and_wait();
      for (int i = 0; i < kJobsEach; ++i) {
        const int slot = s * kJobsEach + i;
        manager.addTask(slot % 3 == 0 ? TaskType::Important : TaskType::Normal, mark, slot);
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(allDone.wait_for(lock, std::chrono::seconds(100), [&] { return done == kJobs; }))
        << done << " of " << kJobs;
  }
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  for (int slot = 0; slot < kJobs; ++slot) {
    ASSERT_EQ(slots[static_cast<std::size_t>(slot)].load(), 1) << slot;
  }
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
}

}  // namespace
