#include "threadmanager/utils/job_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/heap_meter.h"
#include "support/thread_launcher.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/scheduling_group.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;
using Concurrency::task_status;
using Utils::JobEnd;
using Utils::JobOptions;
using Utils::TaskType;
using Utils::ThreadManager;

using waiting::kDeadline;

// The swapped arguments do not compile; nor does a floating-point number of seconds, which the
// DoesNotCompile tests check with the compiler's reason (tests/utils/does_not_compile/).
static_assert(!std::is_constructible_v<ThreadManager, int, bool>);
static_assert(std::is_constructible_v<ThreadManager, bool, int>);
static_assert(std::is_constructible_v<ThreadManager, bool, std::chrono::milliseconds>);
static_assert(std::is_constructible_v<ThreadManager, bool, std::chrono::seconds>);
static_assert(!std::is_constructible_v<ThreadManager, bool, std::chrono::duration<double>>);
// Tells whether setTimeout takes a `Timeout`: a call that does not compile makes the concept false
// instead of stopping the build.
template <class Timeout, class M = ThreadManager>
concept SettableTimeout = requires(M& m, Timeout t) {
  m.setTimeout(t);
};
static_assert(SettableTimeout<int>);
static_assert(SettableTimeout<std::chrono::milliseconds>);

// A job's own timeout takes any integer duration, and one finer than a millisecond is rounded
// up to the next one, never down.
static_assert(JobOptions{}.timeout == std::nullopt);
static_assert(*JobOptions{.timeout = 200us}.timeout == 1ms);
static_assert(*JobOptions{.timeout = 1500us}.timeout == 2ms);
static_assert(*JobOptions{.timeout = 1000us}.timeout == 1ms);
static_assert(*JobOptions{.timeout = 0ns}.timeout == 0ms);
static_assert(*JobOptions{.timeout = 2s}.timeout == 2000ms);

// The end reported of each job, by id.
class EndLog {
 public:
  // The handler calls this from the manager's side while the test thread may call all(), hence the
  // lock in both.
  void record(const Utils::JobOutcome& outcome) {
    const std::lock_guard lock(mutex);
    ends.emplace_back(outcome.id, outcome.end);
  }
  // Returns a copy, so the caller can index and compare the reports without holding the lock.
  [[nodiscard]] std::vector<std::pair<std::int32_t, JobEnd>> all() {
    const std::lock_guard lock(mutex);
    return ends;
  }

 private:
  std::mutex mutex;
  // Guarded by mutex; kept in the order of the reports, which
  // CancelBeforeStartNeverRunsAndIsReported relies on.
  std::vector<std::pair<std::int32_t, JobEnd>> ends;
};

// Inside a job: waits on its token, without polling, until it is cancelled or the patience runs
// out; then ends itself cancelled, or returns `value`.
int waitForCancellation(int value) {
  const Concurrency::cancellation_token token = Concurrency::get_current_task_token();
  std::promise<void> cancelled;
  // The callback refers to the local promise, so the registration is removed below before this
  // function returns or throws.
  const auto registration = token.register_callback([&] { cancelled.set_value(); });
  static_cast<void>(cancelled.get_future().wait_for(kDeadline));
  token.deregister_callback(registration);
  // The token decides, not the outcome of the wait. cancel_current_task leaves by throwing, so
  // `value` is returned only if no cancellation came within the deadline, which the tests then see
  // as a wrong result.
  if (token.is_canceled()) Concurrency::cancel_current_task();
  return value;
}

// Whether `t` ends within the patience; a result that never ends fails instead of hanging.
template <class T>
bool endsInTime(const Concurrency::task<T>& t) {
  // Shared with the continuation, which may still run after this function has given up waiting and
  // returned.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> seen = ended->get_future();
  // A continuation that takes the task itself, not its value, runs however `t` ends: with a value,
  // an exception or a cancellation.
  static_cast<void>(t.then([ended](const Concurrency::task<T>&) { ended->set_value(); }));
  return seen.wait_for(kDeadline) == std::future_status::ready;
}

// One row of the table. `body` is a plain function pointer, so its lambdas can capture nothing.
// When `error` is set, `status` and `value` are not looked at.
struct ResultCase {
  const char* name;
  std::chrono::milliseconds jobTimeout;
  int (*body)();
  task_status status;
  int value;          // for a completed result
  const char* error;  // what() of the exception the result carries, or null
  JobEnd end;
};

class JobResults : public testing::TestWithParam<ResultCase> {};

TEST_P(JobResults, CarryTheValueTheExceptionOrCancelled) {
  const ResultCase& c = GetParam();
  EndLog log;
  // Declared after the log, so it is destroyed first and the handler never refers to a log that is
  // gone. The 60s here is the manager's timeout; each job is given its row's own in JobOptions,
  // which is how SubSecondTimeout ends after 100ms.
  ThreadManager manager(false, 60s);
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  auto handle =
      manager.submit(JobOptions{.type = TaskType::Normal, .timeout = c.jobTimeout}, c.body);
  static_assert(std::is_same_v<decltype(handle), Utils::JobHandle<int>>);
  const Concurrency::task<int> result = handle.result();
  if (c.error != nullptr) {
    // get() rethrows what the job threw; reaching the line after it means that the exception was
    // lost.
    try {
      static_cast<void>(result.get());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  } else {
    // wait() gives a cancelled result as a status, while get() on the same result throws
    // task_canceled; both ways are checked.
    EXPECT_EQ(result.wait(), c.status);
    if (c.status == task_status::completed) {
      EXPECT_EQ(result.get(), c.value);
    } else {
      EXPECT_THROW(result.get(), Concurrency::task_canceled);
    }
  }
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].first, handle.id());
  EXPECT_EQ(ends[0].second, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Submit, JobResults,
    testing::Values(ResultCase{"Value", 60s, [] { return 42; }, task_status::completed, 42, nullptr,
                               JobEnd::Returned},
                    ResultCase{"Exception", 60s,
                               []() -> int { throw std::runtime_error("bad job"); },
                               task_status::completed, 0, "bad job", JobEnd::Threw},
                    ResultCase{"CancelsItself", 60s,
                               []() -> int { Concurrency::cancel_current_task(); },
                               task_status::canceled, 0, nullptr, JobEnd::CancelledItself},
                    ResultCase{"SubSecondTimeout", 100ms, [] { return waitForCancellation(7); },
                               task_status::canceled, 0, nullptr, JobEnd::CancelledWhileRunning}),
    [](const testing::TestParamInfo<ResultCase>& param) { return std::string(param.param.name); });

// A deadline well before the manager's timeout cancels the running job, and never before it.
TEST(SubmitWithADeadline, CancelsTheJobAtTheDeadlineInsteadOfTheManagersTimeout) {
  ThreadManager manager(false, 60s);
  EndLog log;
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const auto deadline = std::chrono::steady_clock::now() + 200ms;
  std::atomic<bool> seenAfterTheDeadline{false};
  auto handle = manager.submit(JobOptions{.deadline = deadline}, [&] {
    try {
      return waitForCancellation(1);
    } catch (...) {
      seenAfterTheDeadline = std::chrono::steady_clock::now() >= deadline;
      throw;
    }
  });
  EXPECT_EQ(handle.result().wait(), task_status::canceled);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_TRUE(seenAfterTheDeadline.load());
  EXPECT_EQ(
      log.all(),
      (std::vector<std::pair<std::int32_t, JobEnd>>{{handle.id(), JobEnd::CancelledWhileRunning}}));
}

// The time a job waits in its table counts against its deadline: one whose deadline passes
// before a worker starts it never runs.
TEST(SubmitWithADeadline, ThatPassedBeforeTheJobBeganEndsItTimedOutBeforeStart) {
  ThreadManager manager(true, 60s);
  EndLog log;
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  std::atomic<int> ran{0};
  auto late = manager.submit(JobOptions{.deadline = deadline}, [&] { ++ran; });
  auto past = manager.submit(
      JobOptions{.type = TaskType::Important, .deadline = std::chrono::steady_clock::now() - 1s},
      [&] { ++ran; });
  std::this_thread::sleep_until(deadline + 10ms);  // the deadline itself is what is tested
  manager.startWorkers();
  EXPECT_EQ(late.result().wait(), task_status::canceled);
  EXPECT_EQ(past.result().wait(), task_status::canceled);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(ran.load(), 0);
  auto ends = log.all();
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::pair<std::int32_t, JobEnd>>{
                      {late.id(), JobEnd::TimedOutBeforeStart},
                      {past.id(), JobEnd::TimedOutBeforeStart}}));
}

TEST(SubmitWithADeadline, RefusesATimeoutBesideItAndADeadlineBeyondTheLongestTimeout) {
  ThreadManager manager(true, 60s);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_THROW(
      static_cast<void>(manager.submit(JobOptions{.timeout = 1s, .deadline = now + 1s}, [] {})),
      std::invalid_argument);
  EXPECT_THROW(static_cast<void>(manager.submit(JobOptions{.deadline = now + 1000h}, [] {})),
               std::out_of_range);
  EXPECT_THROW(static_cast<void>(manager.submit(
                   JobOptions{.deadline = std::chrono::steady_clock::time_point::max()}, [] {})),
               std::out_of_range);
  auto far = manager.submit(JobOptions{.deadline = now + 24h}, [] { return 1; });
  auto minimal = manager.submit(
      JobOptions{.deadline = std::chrono::steady_clock::time_point::min()}, [] { return 2; });
  manager.shutdown();
  EXPECT_EQ(far.result().wait(), task_status::canceled);
  EXPECT_EQ(minimal.result().wait(), task_status::canceled);
}

TEST(Submit, ASubSecondManagerTimeoutReachesTheJob) {
  ThreadManager manager(false, 150ms);
  // The int form counts whole seconds, so 150ms reads as 0 while the duration form keeps it
  // exactly.
  EXPECT_EQ(manager.getTimeout(), 0);
  EXPECT_EQ(manager.getTimeoutDuration(), 150ms);
  // The cancellation can come no earlier than the timeout, counted from before the submission.
  const auto submitted = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  // Needs no atomic: the job writes it before its result ends, and the test reads it only after
  // waiting for that end.
  std::chrono::steady_clock::duration toCancellation{};
  auto handle = manager.submit(TaskType::Important, [&] {
    ran = true;
    try {
      return waitForCancellation(1);
    } catch (...) {
      toCancellation = std::chrono::steady_clock::now() - submitted;
      // Passes the cancellation on, so that the result still ends canceled after the time has been
      // noted.
      throw;
    }
  });
  ASSERT_TRUE(endsInTime(handle.result()));
  EXPECT_EQ(handle.result().wait(), task_status::canceled);
  EXPECT_TRUE(ran);
  EXPECT_GE(toCancellation, 150ms);
  manager.setTimeout(2s);
  EXPECT_EQ(manager.getTimeout(), 2);
  // Cut to whole seconds, -1ms would be 0 and look valid; the refusal shows that the sign is
  // checked on the finer value.
  EXPECT_THROW(manager.setTimeout(-1ms), std::out_of_range);
}

TEST(Submit, CancelBeforeStartNeverRunsAndIsReported) {
  EndLog log;
  // With manual start nothing runs before startWorkers, so the cancel below surely comes before
  // the job's start.
  ThreadManager manager(true, 60s);
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  std::atomic<bool> ran{false};
  auto cancelled = manager.submit(TaskType::Normal, [&] { ran = true; });
  auto kept = manager.submit(
      TaskType::Normal, [](int x) { return x * 2; }, 21);
  cancelled.cancel();
  manager.startWorkers();
  ASSERT_TRUE(endsInTime(cancelled.result()));
  EXPECT_EQ(cancelled.result().wait(), task_status::canceled);
  EXPECT_EQ(kept.result().get(), 42);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_FALSE(ran);
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 2U);
  EXPECT_EQ(ends[0], std::make_pair(cancelled.id(), JobEnd::CancelledBeforeStart));
  EXPECT_EQ(ends[1], std::make_pair(kept.id(), JobEnd::Returned));
}

TEST(Submit, CancelWhileRunningCancelsItsToken) {
  EndLog log;
  ThreadManager manager(false, 60s);
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  // Without this wait the cancel could come before the job starts, and the end reported would be
  // CancelledBeforeStart.
  std::latch started(1);
  auto handle = manager.submit(TaskType::Normal, [&] {
    started.count_down();
    return waitForCancellation(5);
  });
  started.wait();
  handle.cancel();
  EXPECT_EQ(handle.result().wait(), task_status::canceled);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(log.all().at(0).second, JobEnd::CancelledWhileRunning);
}

TEST(Submit, DroppedByShutdownIsCancelledAndNeverRuns) {
  std::atomic<bool> ran{false};
  // The manager lives only inside this lambda, so the checks below use a handle whose manager has
  // been destroyed. `ran` is declared outside because the job refers to it.
  auto handle = [&] {
    ThreadManager manager(true, 60s);
    auto h = manager.submit(TaskType::Important, [&] { ran = true; });
    manager.shutdown();
    return h;
  }();
  ASSERT_TRUE(endsInTime(handle.result()));
  EXPECT_EQ(handle.result().wait(), task_status::canceled);
  EXPECT_FALSE(ran);
  handle.cancel();  // the manager is gone: nothing to do
}

TEST(Submit, AHandleOutlivesItsManagerWithItsResult) {
  auto handle = [] {
    ThreadManager manager(false, 60s);
    auto h = manager.submit(
        TaskType::Normal, [](std::string s) { return s + "!"; }, "done");
    // Lets the job finish before the manager is destroyed, so that the handle carries a value and
    // not a cancellation.
    manager.waitUntilIdle();
    return h;
  }();
  // Cancelling a job that has already ended must leave its result as it was: get() still gives the
  // string.
  handle.cancel();
  EXPECT_EQ(handle.result().get(), "done!");
}

// Once waitUntilIdle() or shutdown() has returned, every submitted job's result is done,
// however the job ended (returned, threw, cancelled itself, cancelled by its handle before it
// began, dropped by shutdown); the end-of-job handler already finds it done. Many jobs in a few
// rounds, since a result that settled a step after the job's end was seen pending only now and
// then.
class SettledResults : public testing::TestWithParam<bool> {};

TEST_P(SettledResults, EveryResultIsDoneOnceTheWaitReturnsAndWhenTheHandlerIsTold) {
  constexpr int kRounds = 5;
  constexpr int kJobs = 400;
  const bool shutDown = GetParam();
  int pendingAfter = 0;
  std::atomic<int> pendingInHandler{0};
  std::atomic<int> reports{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Utils::JobHandle<int>> handles;
    std::unordered_map<std::int32_t, std::size_t> byId;
    handles.reserve(kJobs);
    ThreadManager manager(true, 60s);
    manager.setJobEndHandler([&](const Utils::JobOutcome& outcome) {
      reports.fetch_add(1);
      if (!handles[byId.at(outcome.id)].result().is_done()) pendingInHandler.fetch_add(1);
    });
    for (int i = 0; i < kJobs; ++i) {
      const TaskType type = i % 3 == 0 ? TaskType::Important : TaskType::Normal;
      handles.push_back(manager.submit(type, [i]() -> int {
        if (i % 4 == 1) throw std::runtime_error("threw");
        if (i % 4 == 2) Concurrency::cancel_current_task();
        return i;
      }));
      byId.emplace(handles.back().id(), handles.size() - 1);
      if (i % 8 == 3) handles.back().cancel();
    }
    manager.startWorkers();
    if (shutDown) {
      manager.shutdown();
    } else {
      manager.waitUntilIdle();
    }
    pendingAfter += static_cast<int>(std::count_if(
        handles.begin(), handles.end(), [](const auto& h) { return !h.result().is_done(); }));
  }
  EXPECT_EQ(pendingAfter, 0);
  EXPECT_EQ(pendingInHandler.load(), 0);
  EXPECT_EQ(reports.load(), kRounds * kJobs);
}

INSTANTIATE_TEST_SUITE_P(Submit, SettledResults, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Shutdown" : "WaitUntilIdle");
                         });

// A worker that cannot reserve the room for its turns (out of memory) fails the oldest job
// waiting, as one that threw std::bad_alloc, and tries again; with every allocation of its
// thread refused it fails each job so and ends, its running flag cleared. The jobs submitted
// after it run on the next worker, and can be waited for.
TEST(Submit, AWorkerWithoutMemoryForItsRoomFailsTheOldestJobsAndTheNextWorkerRunsTheRest) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  launching::SwitchableLauncher launcher;
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 60s, .manualStart = true, .threadLauncher = launcher.launcher()});
  auto oldest = manager.submit(TaskType::Normal, [] { return 1; });
  auto second = manager.submit(TaskType::Normal, [] { return 2; });
  launcher.replace([](TaskType, std::function<void()> loop) {
    std::thread([loop = std::move(loop)] {
      const Concurrency::testing::FailingAllocations failing;
      loop();
    }).detach();
  });
  manager.startWorker(TaskType::Normal);
  for (const auto* handle : {&oldest, &second}) {
    ASSERT_TRUE(endsInTime(handle->result()));
    EXPECT_THROW(static_cast<void>(handle->result().get()), std::bad_alloc);
  }
  // Idle, with manual start: the worker has ended and its table is empty.
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));

  launcher.replace(nullptr);
  auto next = manager.submit(TaskType::Normal, [] { return 3; });
  manager.startWorker(TaskType::Normal);
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(next.result().get(), 3);
}

// A submitted job cancelled once a worker has started it, while its body waits for a pool
// thread because the manager's share of the pool is taken by jobs that block: its result ends
// cancelled at once, its place is freed and it is reported as cancelled before it began, all
// while the blockers still block. Without busy polling the cancel wakes the sleeping worker.
class CancelledWhileWaitingForAThread : public testing::TestWithParam<bool> {};

TEST_P(CancelledWhileWaitingForAThread, FreesItsPlaceAndEndsCancelledAtOnce) {
  const std::size_t share = Concurrency::scheduling_group::max_concurrent_bodies();
  const auto places = static_cast<std::int32_t>(share + 1);
  EndLog log;
  std::atomic<std::size_t> blocked{0};
  std::promise<void> allBlocked;
  std::atomic<bool> ran{false};
  // The blockers' gate, referred to rather than copied into each job, so that no shared state
  // of the standard library is released by the jobs' copies on the pool's threads.
  std::atomic<bool> opened{false};
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 600s, .manualStart = false, .busyPolling = GetParam(), .maxRunningTasks = places});
  manager.setJobEndHandler([&](const Utils::JobOutcome& o) { log.record(o); });
  struct OpenAtExit {
    std::atomic<bool>& gate;
    ~OpenAtExit() {
      gate.store(true);
      gate.notify_all();
    }
  } const openAtExit{opened};  // before the manager's destructor, which waits for the blockers
  for (std::size_t i = 0; i < share; ++i) {
    static_cast<void>(manager.submit(TaskType::Normal, [&blocked, &allBlocked, &opened, share] {
      if (blocked.fetch_add(1) + 1 == share) allBlocked.set_value();
      opened.wait(false);
    }));
  }
  ASSERT_EQ(allBlocked.get_future().wait_for(kDeadline), std::future_status::ready)
      << blocked.load() << " of " << share << " blocked";
  auto waiting = manager.submit(TaskType::Normal, [&ran] { ran = true; });
  // Its worker has started it (counted before its Task is built); its body finds no thread.
  ASSERT_TRUE(waiting::holdsWithin([&] { return manager.getRunningTaskCount() == places; }));
  waiting.cancel();
  EXPECT_TRUE(endsInTime(waiting.result()));
  EXPECT_EQ(waiting.result().wait(), task_status::canceled);
  EXPECT_TRUE(waiting::holdsWithin([&] { return manager.getRunningTaskCount() == places - 1; }))
      << "its place was not freed";
  EXPECT_EQ(blocked.load(), share) << "the blockers still block";
  const auto ends = log.all();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].first, waiting.id());
  EXPECT_EQ(ends[0].second, JobEnd::CancelledBeforeStart);
  EXPECT_FALSE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Submit, CancelledWhileWaitingForAThread, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "BusyPolling" : "Sleeping");
                         });

// A job that throws at once gives its place back then, not at its timeout: with one place and a
// timeout far beyond the patience, the next job runs within it; a worker that sleeps instead of
// polling is woken for it.
class FreedPlace : public testing::TestWithParam<bool> {};

TEST_P(FreedPlace, AJobThatThrowsFreesItsPlaceAtOnce) {
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 600s, .manualStart = false, .busyPolling = GetParam(), .maxRunningTasks = 1});
  // Submitted first, it takes the only place. Were that place held until the 600s timeout, the
  // wait of 20s for `next` below would fail.
  auto failing = manager.submit(TaskType::Normal, [] { throw std::runtime_error("at once"); });
  std::promise<void> ran;
  auto next = manager.submit(TaskType::Normal, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_THROW(failing.result().get(), std::runtime_error);
  EXPECT_EQ(next.result().wait(), task_status::completed);
  EXPECT_TRUE(manager.waitUntilIdle(kDeadline));
}

INSTANTIATE_TEST_SUITE_P(Submit, FreedPlace, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "BusyPolling" : "Sleeping");
                         });

TEST(Settings, NameEveryParameterAndTheLimitIsChecked) {
  ThreadManager manager(ThreadManager::Settings{
      .timeout = 1500ms, .manualStart = true, .busyPolling = false, .maxRunningTasks = 3});
  EXPECT_EQ(manager.getTimeoutDuration(), 1500ms);
  // 1500ms is cut, not rounded, to 1 second.
  EXPECT_EQ(manager.getTimeout(), 1);
  EXPECT_TRUE(manager.isManualStart());
  EXPECT_FALSE(manager.isBusyPolling());
  EXPECT_EQ(manager.getMaxRunningTasks(), 3);
  manager.setMaxRunningTasks(1);
  EXPECT_EQ(manager.getMaxRunningTasks(), 1);
  EXPECT_THROW(manager.setMaxRunningTasks(0), std::invalid_argument);
  // A refused limit leaves the one set before it in force.
  EXPECT_EQ(manager.getMaxRunningTasks(), 1);
  EXPECT_THROW(static_cast<void>(manager.submit(JobOptions{.timeout = -1ms}, [] {})),
               std::out_of_range);
  EXPECT_THROW(ThreadManager(ThreadManager::Settings{.maxRunningTasks = 0}), std::invalid_argument);
  EXPECT_THROW(ThreadManager(ThreadManager::Settings{.timeout = -1ms}), std::out_of_range);
  EXPECT_GE(ThreadManager(ThreadManager::Settings{}).getMaxRunningTasks(), 1);
}

// With a running limit of 1, jobs never overlap: each one gives another job a moment to join it
// (long enough that one would, were it started), and none ever does.
TEST(Settings, TheRunningLimitHolds) {
  ThreadManager manager(ThreadManager::Settings{.timeout = 60s, .maxRunningTasks = 1});
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // The highest `inside` ever seen; both counts are guarded by `mutex`.
  int most = 0;
  std::vector<Utils::JobHandle<void>> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(manager.submit(TaskType::Normal, [&] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++inside);
      changed.notify_all();
      // The wait releases the mutex, which lets an overlapping job enter, raise `inside` to 2 and
      // wake this one. If the mutex stayed held, it would keep the jobs apart by itself and `most`
      // would be 1 whatever the limit. With the limit kept, each job waits out its 200ms, so the
      // three take about 600ms.
      changed.wait_for(lock, 200ms, [&] { return inside > 1; });
      --inside;
    }));
  }
  ASSERT_TRUE(manager.waitUntilIdle(kDeadline));
  EXPECT_EQ(most, 1);
  // One thread submits the three jobs with nothing in between, so their ids must follow one
  // another without a gap.
  for (std::size_t i = 1; i < handles.size(); ++i) {
    EXPECT_EQ(handles[i].id(), handles[i - 1].id() + 1);
  }
}

}  // namespace
