#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/task_outcome.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/delay.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/utils/task.h"
#include "threadmanager/utils/thread_manager.h"

// Jobs whose callable returns Concurrency::task: the job is its coroutine, from its start to
// the end of its task.
namespace {

using namespace std::chrono_literals;
using Concurrency::task;
using Concurrency::task_completion_event;
using Utils::JobEnd;
using Utils::JobOptions;
using Utils::TaskType;
using Utils::ThreadManager;

constexpr auto kPatience = std::chrono::seconds(20);

// The reports of the end-of-job handler, and a wait for the n-th.
class EndLog {
 public:
  void record(const Utils::JobOutcome& outcome) {
    {
      const std::lock_guard lock(mutex);
      ends.emplace_back(outcome.id, outcome.end);
    }
    reported.fetch_add(1, std::memory_order_release);
    reported.notify_all();
  }
  [[nodiscard]] std::vector<std::pair<std::int32_t, JobEnd>> all() {
    const std::lock_guard lock(mutex);
    return ends;
  }
  [[nodiscard]] std::size_t count() const { return reported.load(std::memory_order_acquire); }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, JobEnd>> ends;
  std::atomic<std::size_t> reported{0};
};

// Whether `t` ends within the patience; a task that never ends fails instead of hanging.
template <class T>
bool endsInTime(const task<T>& t) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> seen = ended->get_future();
  static_cast<void>(t.then([ended](const task<T>&) { ended->set_value(); }));
  return seen.wait_for(kPatience) == std::future_status::ready;
}

// Set once a coroutine has reached a point, for the test thread to wait on.
struct Reached {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void arrive() { promise.set_value(); }
  [[nodiscard]] bool waited() const {
    return future.wait_for(kPatience) == std::future_status::ready;
  }
};

ThreadManager::Settings settings(std::chrono::milliseconds timeout, std::int32_t places) {
  return ThreadManager::Settings{
      .timeout = timeout, .manualStart = false, .busyPolling = false, .maxRunningTasks = places};
}

static_assert(std::is_same_v<decltype(std::declval<ThreadManager&>().submit(
                                 TaskType::Normal, []() -> task<int> { co_return 1; })),
                             Utils::JobHandle<int>>,
              "submit of a task<int> coroutine gives the handle of an int");

// The job counts as running, and is reported, when its coroutine ends, not when its callable
// returns the coroutine's task; but it gives back its running place once the coroutine waits:
// with one place, the job after it runs while it waits.
TEST(CoroutineJob, GivesBackItsPlaceWhileItWaitsAndIsReportedWhenItsCoroutineEnds) {
  EndLog log;
  ThreadManager manager(settings(60s, 1));
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const task_completion_event<void> release;
  Reached suspended;
  Reached secondRan;
  manager.addTask(TaskType::Normal, [&]() -> task<void> {
    suspended.arrive();
    co_await task<void>(release);
  });
  manager.addTask(TaskType::Normal, [&] { secondRan.arrive(); });
  ASSERT_TRUE(suspended.waited());
  ASSERT_TRUE(secondRan.waited()) << "the waiting coroutine job kept the only running place";
  EXPECT_FALSE(manager.waitUntilIdle(200ms));
  EXPECT_EQ(manager.getRunningTaskCount(), 1);
  EXPECT_EQ(log.all(), (std::vector<std::pair<std::int32_t, JobEnd>>{{2, JobEnd::Returned}}));
  static_cast<void>(release.set());
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 2U);
  EXPECT_EQ(ends[1], std::make_pair(std::int32_t{1}, JobEnd::Returned));
}

// Many coroutine jobs wait at once on one running place; the bound of coroutine jobs in flight
// holds the ones beyond it in their table, in order, until one ends.
TEST(CoroutineJob, ManyWaitOnOnePlaceUpToTheirOwnBound) {
  ThreadManager::Settings bounded = settings(60s, 1);
  bounded.maxCoroutineJobs = 40;
  ThreadManager manager(bounded);
  EXPECT_EQ(manager.getMaxCoroutineJobs(), 40);
  const task_completion_event<void> release;
  std::atomic<int> started{0};
  std::vector<Utils::JobHandle<int>> jobs;
  for (int i = 0; i < 41; ++i) {
    jobs.push_back(manager.submit(TaskType::Normal, [&, i]() -> task<int> {
      ++started;
      co_await task<void>(release);
      co_return i;
    }));
  }
  Reached plainRan;
  manager.addTask(TaskType::Important, [&] { plainRan.arrive(); });
  ASSERT_TRUE(plainRan.waited());
  auto fortyStarted = [&] {
    for (int look = 0; look < 20'000 && started.load() < 40; ++look) {
      std::this_thread::sleep_for(1ms);
    }
    return started.load() == 40;
  };
  ASSERT_TRUE(fortyStarted()) << started.load() << " coroutine jobs started of 40";
  EXPECT_FALSE(manager.waitUntilIdle(100ms));
  EXPECT_EQ(started.load(), 40) << "the bound of coroutine jobs in flight did not hold";
  static_cast<void>(release.set());
  for (int i = 0; i < 41; ++i) {
    EXPECT_EQ(jobs[static_cast<std::size_t>(i)].result().get(), i);
  }
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_THROW(ThreadManager(ThreadManager::Settings{.maxCoroutineJobs = 0}),
               std::invalid_argument);
}

// While suspended a coroutine job holds no pool thread: twice as many jobs as bodies of a group
// may run at once all reach their suspension, and leave room for a plain job of the same
// manager to run.
TEST(CoroutineJob, HoldsNoThreadWhileSuspended) {
  const auto suspendedJobs =
      static_cast<std::int32_t>(2 * Concurrency::internal::poolStats().maxBodies);
  ThreadManager manager(settings(60s, suspendedJobs + 1));
  const task_completion_event<void> release;
  std::atomic<std::int32_t> waiting{0};
  Reached allWaiting;
  for (std::int32_t i = 0; i < suspendedJobs; ++i) {
    manager.addTask(TaskType::Normal, [&]() -> task<void> {
      if (waiting.fetch_add(1) + 1 == suspendedJobs) allWaiting.arrive();
      co_await task<void>(release);
    });
  }
  const bool reached = allWaiting.waited();
  Utils::JobHandle<int> plain = manager.submit(TaskType::Normal, [] { return 7; });
  const bool plainRan = endsInTime(plain.result());
  static_cast<void>(release.set());
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_TRUE(reached) << waiting.load() << " of " << suspendedJobs << " reached their co_await";
  ASSERT_TRUE(plainRan);
  EXPECT_EQ(plain.result().get(), 7);
}

// Jobs that wait make no thread of their own: with many more coroutine jobs waiting for
// delays than the pool may run bodies at once, the pool comes back to its core threads while
// every job still waits. The threads the pool may add while the jobs' first segments queue up
// retire once idle; a job that held a thread while it waited would keep one, up to the whole
// share of its group.
TEST(CoroutineJob, ManyWaitingForDelaysLeaveThePoolAtItsCoreThreads) {
  const Concurrency::internal::PoolStats pool = Concurrency::internal::poolStats();
  const auto waitingJobs = static_cast<std::int32_t>(4 * pool.maxBodies);
  ThreadManager manager(ThreadManager::Settings{.timeout = 600s,
                                                .busyPolling = false,
                                                .maxRunningTasks = waitingJobs,
                                                .maxCoroutineJobs = waitingJobs});
  std::atomic<std::int32_t> ended{0};
  manager.setJobEndHandler([&ended](const Utils::JobOutcome&) { ended.fetch_add(1); });
  std::atomic<std::int32_t> suspended{0};
  Reached allWaiting;
  for (std::int32_t i = 0; i < waitingJobs; ++i) {
    manager.addTask(TaskType::Normal, [&]() -> task<void> {
      const task<void> delay = Concurrency::create_delayed_task(300s);
      if (suspended.fetch_add(1) + 1 == waitingJobs) allWaiting.arrive();
      co_await delay;
    });
  }
  ASSERT_TRUE(allWaiting.waited()) << suspended.load() << " of " << waitingJobs << " started";
  const bool backAtCore = waiting::holdsWithin(
      [&pool] { return Concurrency::internal::poolStats().threads <= pool.coreThreads; },
      2 * waiting::kPatience);
  EXPECT_TRUE(backAtCore) << Concurrency::internal::poolStats().threads << " pool threads while "
                          << waitingJobs << " jobs wait, " << pool.coreThreads << " of them core";
  EXPECT_EQ(ended.load(), 0) << "the jobs were to be waiting still";
  manager.shutdown();
}

// The coroutine's segments are bodies of the manager's share of the pool, as plain jobs' bodies
// are: with the pool's own group holding all the bodies it may run, blocked, a coroutine job
// still starts, resumes and ends.
TEST(CoroutineJob, SegmentsAreBodiesOfTheManagersShareOfThePool) {
  const std::size_t ownBound = Concurrency::internal::poolStats().maxBodies;
  std::promise<void> open;
  struct OpenAtExit {
    std::promise<void>& gate;
    ~OpenAtExit() { gate.set_value(); }
  };
  const std::shared_future<void> opened = open.get_future().share();
  std::vector<task<void>> blockers;
  std::atomic<std::size_t> blocked{0};
  Reached allBlocked;
  {
    const OpenAtExit openAtExit{open};
    for (std::size_t i = 0; i < ownBound; ++i) {
      blockers.push_back(Concurrency::create_task([&blocked, &allBlocked, opened, ownBound] {
        if (blocked.fetch_add(1) + 1 == ownBound) allBlocked.arrive();
        static_cast<void>(opened.wait_for(2 * kPatience));
      }));
    }
    ASSERT_TRUE(allBlocked.waited()) << blocked.load();
    ThreadManager manager(settings(60s, 2));
    const task_completion_event<void> event;
    const Utils::JobHandle<int> handle = manager.submit(TaskType::Normal, [event]() -> task<int> {
      co_await task<void>(event);
      co_return 3;
    });
    static_cast<void>(event.set());
    EXPECT_TRUE(endsInTime(handle.result()));
    EXPECT_TRUE(manager.waitUntilIdle(kPatience));
  }
  for (const task<void>& blocker : blockers) blocker.wait();
}

// The end-of-job handler of a coroutine job runs where the manager knows it is inside one of
// its jobs: waiting for the manager from there is refused, as from any job's handler.
TEST(CoroutineJob, HandlerThatWaitsForTheManagerIsRefused) {
  ThreadManager manager(settings(60s, 2));
  std::atomic<bool> refused{false};
  manager.setJobEndHandler([&](const Utils::JobOutcome&) {
    try {
      static_cast<void>(manager.waitUntilIdle(1ms));
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  manager.addTask(TaskType::Normal,
                  []() -> task<void> { co_await Concurrency::create_delayed_task(1ms); });
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_TRUE(refused.load());
}

// What a coroutine job does, and how the handler and its handle's result tell of it.
struct EndCase {
  const char* name;
  std::chrono::milliseconds timeout;
  task<int> (*body)(task<void> never);
  JobEnd end;
  tasktest::Ended result;
  // Given with addTask, from a coroutine that awaits the one above: a co_await that the timeout
  // reaches resumes at once with task_canceled, whatever the awaited coroutine does next.
  JobEnd addTaskEnd;
};

task<int> returnsAfterAnAwait(task<void>) {
  co_await Concurrency::create_task([] {});
  co_return 5;
}
task<int> throwsAfterAnAwait(task<void>) {
  co_await Concurrency::create_task([] {});
  throw std::runtime_error("late failure");
}
task<int> cancelsItselfAfterAnAwait(task<void>) {
  co_await Concurrency::create_task([] {});
  Concurrency::cancel_current_task();
}
// Its timeout reaches it at its suspension: the co_await resumes with task_canceled.
task<int> awaitsPastItsTimeout(task<void> never) {
  co_await never;
  co_return 1;
}
// Its timeout reaches it at a query in a later segment, where the running token is the job's:
// it waits on that token (holding its thread, as a plain job may), then asks.
task<int> queriesPastItsTimeout(task<void>) {
  co_await Concurrency::create_delayed_task(1ms);
  const Concurrency::cancellation_token token = Concurrency::get_current_task_token();
  std::promise<void> cancelled;
  const auto registration = token.register_callback([&] { cancelled.set_value(); });
  static_cast<void>(cancelled.get_future().wait_for(kPatience));
  token.deregister_callback(registration);
  if (Concurrency::is_task_cancellation_requested()) Concurrency::cancel_current_task();
  co_return 2;
}
// A timeout seen by a coroutine that catches it and returns still ends the job cancelled,
// as a plain job that returns after its timeout does.
task<int> catchesItsTimeout(task<void> never) {
  try {
    co_await never;
  } catch (const Concurrency::task_canceled&) {
    co_return 3;
  }
  co_return 0;
}

class CoroutineJobEnds : public testing::TestWithParam<EndCase> {};

TEST_P(CoroutineJobEnds, AreReportedAsAnyJobsAndGiveTheResult) {
  const EndCase& c = GetParam();
  EndLog log;
  ThreadManager manager(settings(60s, 4));
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const task_completion_event<void> neverSet;
  const Utils::JobHandle<int> handle = manager.submit(
      JobOptions{.type = TaskType::Important, .timeout = c.timeout}, c.body, task<void>(neverSet));
  ASSERT_TRUE(endsInTime(handle.result()));
  const tasktest::Outcome outcome = tasktest::outcomeOf(handle.result());
  EXPECT_EQ(outcome.how, c.result) << outcome.error;
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].second, c.end);
}

TEST_P(CoroutineJobEnds, AreReportedAsAnyJobsWhenGivenWithAddTask) {
  const EndCase& c = GetParam();
  EndLog log;
  // A job given with addTask that throws or cancels itself is done at its timeout.
  ThreadManager manager(settings(std::min<std::chrono::milliseconds>(c.timeout, 2s), 4));
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const task_completion_event<void> neverSet;
  manager.addTask(
      TaskType::Normal,
      [](task<int> (*body)(task<void>), task<void> never) -> task<void> {
        static_cast<void>(co_await body(std::move(never)));
      },
      c.body, task<void>(neverSet));
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].second, c.addTaskEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Submit, CoroutineJobEnds,
    testing::Values(EndCase{"Returns", 60s, returnsAfterAnAwait, JobEnd::Returned,
                            tasktest::Ended::completed, JobEnd::Returned},
                    EndCase{"Throws", 60s, throwsAfterAnAwait, JobEnd::Threw,
                            tasktest::Ended::faulted, JobEnd::Threw},
                    EndCase{"CancelsItself", 60s, cancelsItselfAfterAnAwait,
                            JobEnd::CancelledItself, tasktest::Ended::canceled,
                            JobEnd::CancelledItself},
                    EndCase{"AwaitsPastItsTimeout", 100ms, awaitsPastItsTimeout,
                            JobEnd::CancelledWhileRunning, tasktest::Ended::canceled,
                            JobEnd::CancelledWhileRunning},
                    EndCase{"QueriesPastItsTimeout", 100ms, queriesPastItsTimeout,
                            JobEnd::CancelledWhileRunning, tasktest::Ended::canceled,
                            JobEnd::CancelledWhileRunning},
                    EndCase{"CatchesItsTimeout", 100ms, catchesItsTimeout, JobEnd::Returned,
                            tasktest::Ended::completed, JobEnd::CancelledWhileRunning}),
    [](const testing::TestParamInfo<EndCase>& param) { return param.param.name; });

// What a lambda coroutine captures, and the arguments bound to its callable: alive in every
// segment, and all destroyed by the time the manager is idle.
struct Watched {
  std::shared_ptr<std::atomic<int>> alive;
  std::string text;
  Watched(std::shared_ptr<std::atomic<int>> counter, std::string t)
      : alive(std::move(counter)), text(std::move(t)) {
    alive->fetch_add(1);
  }
  Watched(const Watched& other) : alive(other.alive), text(other.text) { alive->fetch_add(1); }
  Watched& operator=(const Watched&) = delete;
  ~Watched() { alive->fetch_sub(1); }
};

TEST(CoroutineJob, CapturesAndBoundArgumentsOutliveTheCoroutine) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  ThreadManager manager(settings(60s, 2));
  const task_completion_event<void> release;
  std::string seen;
  {
    const Watched captured(alive, std::string(64, 'c'));
    const Watched bound(alive, std::string(64, 'b'));
    Utils::JobHandle<std::size_t> handle = manager.submit(
        TaskType::Normal,
        [captured, &release, &seen](const Watched& argument) -> task<std::size_t> {
          co_await task<void>(release);
          co_await Concurrency::create_delayed_task(1ms);
          seen = captured.text + argument.text;  // freed memory, under ASan, if they were gone
          co_return seen.size();
        },
        bound);
    static_cast<void>(release.set());
    ASSERT_TRUE(endsInTime(handle.result()));
    EXPECT_EQ(handle.result().get(), 128U);
  }
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_EQ(seen, std::string(64, 'c') + std::string(64, 'b'));
  EXPECT_EQ(alive->load(), 0);
}

// The handle's cancel reaches a suspended coroutine job at once, and shutdown waits for a
// suspended one to end, with its callable destroyed, before it returns.
TEST(CoroutineJob, CancelAndShutdownReachASuspendedCoroutine) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  EndLog log;
  const task_completion_event<void> neverSet;
  Reached cancelledOneWaits;
  Reached shutdownOneWaits;
  {
    ThreadManager manager(settings(60s, 2));
    manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
    const Utils::JobHandle<void> cancelled =
        manager.submit(TaskType::Normal, [&, never = task<void>(neverSet)]() -> task<void> {
          cancelledOneWaits.arrive();
          co_await never;
        });
    manager.addTask(
        TaskType::Normal,
        [&, never = task<void>(neverSet), watched = Watched(alive, "held")]() -> task<void> {
          shutdownOneWaits.arrive();
          co_await never;
        });
    ASSERT_TRUE(cancelledOneWaits.waited());
    ASSERT_TRUE(shutdownOneWaits.waited());
    cancelled.cancel();
    ASSERT_TRUE(endsInTime(cancelled.result()));
    EXPECT_EQ(tasktest::outcomeOf(cancelled.result()).how, tasktest::Ended::canceled);
    EXPECT_GE(alive->load(), 1);
    manager.shutdown();
    EXPECT_EQ(alive->load(), 0);
    auto ends = log.all();
    std::sort(ends.begin(), ends.end());
    ASSERT_EQ(ends.size(), 2U);
    EXPECT_EQ(ends[0], std::make_pair(std::int32_t{1}, JobEnd::CancelledWhileRunning));
    EXPECT_EQ(ends[1], std::make_pair(std::int32_t{2}, JobEnd::CancelledWhileRunning));
  }
}

// A callable that returns an empty task, or throws before its coroutine starts, ends its job as
// one that threw; nothing waits for a coroutine that does not exist.
TEST(CoroutineJob, ThatNeverStartsACoroutineEndsAsAJobThatThrew) {
  EndLog log;
  ThreadManager manager(settings(60s, 2));
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const Utils::JobHandle<int> empty =
      manager.submit(TaskType::Normal, []() { return task<int>(); });
  const Utils::JobHandle<int> throws = manager.submit(
      TaskType::Normal, []() -> task<int> { throw std::runtime_error("no coroutine"); });
  ASSERT_TRUE(endsInTime(empty.result()));
  ASSERT_TRUE(endsInTime(throws.result()));
  EXPECT_THROW(static_cast<void>(empty.result().get()), Concurrency::invalid_operation);
  EXPECT_EQ(tasktest::outcomeOf(throws.result()).error, "no coroutine");
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  for (const auto& [id, end] : log.all()) EXPECT_EQ(end, JobEnd::Threw) << "job " << id;
  EXPECT_EQ(log.count(), 2U);
}

// A Task built from a CoroutineJob is done when the coroutine's task has ended, not when
// `start` has returned it, and its timeout reaches the coroutine at its co_await.
task<void> awaitsThenReturns(task<void> awaited) { co_await awaited; }

TEST(CoroutineTask, IsDoneWhenItsCoroutineEndsAndItsTimeoutReachesItsCoAwait) {
  const task_completion_event<void> release;
  const Utils::Task released(
      1, Utils::CoroutineJob{[&release] { return awaitsThenReturns(task<void>(release)); }}, 60s);
  const task_completion_event<void> neverSet;
  const Utils::Task timedOut(
      2, Utils::CoroutineJob{[&neverSet] { return awaitsThenReturns(task<void>(neverSet)); }},
      100ms);
  auto doneSoon = [](const Utils::Task& t) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> seen = done->get_future();
    t.whenDone([done] { done->set_value(); });
    return seen.wait_for(kPatience) == std::future_status::ready;
  };
  EXPECT_TRUE(doneSoon(timedOut));
  EXPECT_FALSE(released.isDone());
  static_cast<void>(release.set());
  EXPECT_TRUE(doneSoon(released));
}

}  // namespace
