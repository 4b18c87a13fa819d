#include "threadmanager/utils/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/timeout_race.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/timer_queue.h"
#include "threadmanager/concurrency/message_blocks.h"
#include "threadmanager/concurrency/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using waiting::kPatience;
using waiting::kPollInterval;

// A timeout that never elapses while a test runs.
constexpr int kNoTimeout = 3600;

// Polls `ready` until it answers true; returns the moment just after it first did, or nothing
// once `patience` has passed. That moment is never earlier than the state became true, so it
// proves "not before X" when it is at or after X.
template <class Ready>
std::optional<Clock::time_point> pollUntil(Ready ready, Clock::duration patience = kPatience) {
  const auto giveUp = Clock::now() + patience;
  for (;;) {
    if (ready()) return Clock::now();
    if (Clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<Clock::time_point> waitUntilDone(const Utils::Task& task) {
  return pollUntil([&] { return task.isDone(); });
}

// The heap once it has stopped moving: the blocks live, looked at every 20 ms, the same five
// times in a row. For a baseline taken after a round of Tasks whose last frees may still run.
Concurrency::testing::Live settledLiveHeap() {
  Concurrency::testing::Live last = Concurrency::testing::liveHeap();
  for (int steady = 0; steady < 5;) {
    std::this_thread::sleep_for(20ms);
    const Concurrency::testing::Live now = Concurrency::testing::liveHeap();
    steady = now.blocks == last.blocks ? steady + 1 : 0;
    last = now;
  }
  return last;
}

struct JobFailure : std::runtime_error {
  JobFailure() : std::runtime_error("job failure") {}
};

// What one job did and saw, shared by the job (on a pool thread) and the test. The job holds it
// by shared_ptr, so it lives as long as whichever of the two ends last, and its use count tells
// the test whether anything still holds the job.
class JobProbe {
 public:
  // In the job: polls the cancellation query, as a cooperative job does, until it answers true.
  // Gives up after kPatience, so that a missing cancellation fails the test instead of hanging.
  void awaitCancellationRequest() {
    markWaiting();
    const auto giveUp = Clock::now() + kPatience;
    while (!Concurrency::is_task_cancellation_requested()) {
      if (Clock::now() > giveUp) return;
      std::this_thread::sleep_for(kPollInterval);
    }
    const auto seenAt = Clock::now();
    std::lock_guard lock(mutex_);
    requestSeenAt_ = seenAt;
    changed_.notify_all();
  }

  // In the job: holds it until the test calls release().
  void awaitRelease() {
    markWaiting();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [this] { return released_; });
  }

  // In the job, as its last act: records whether cancellation was requested by then.
  void end() {
    const bool requested = Concurrency::is_task_cancellation_requested();
    std::lock_guard lock(mutex_);
    ended_ = true;
    requestedAtEnd_ = requested;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Blocks until the job runs and waits (for the request or the release); false if it does not
  // within kPatience.
  [[nodiscard]] bool waitForWaiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return waiting_; });
  }

  // Blocks until the job has seen the cancellation request; false if it does not within
  // kPatience.
  [[nodiscard]] bool waitForRequestSeen() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return requestSeenAt_.has_value(); });
  }

  [[nodiscard]] std::optional<Clock::time_point> requestSeenAt() const {
    std::lock_guard lock(mutex_);
    return requestSeenAt_;
  }
  [[nodiscard]] bool sawRequest() const {
    std::lock_guard lock(mutex_);
    return requestSeenAt_.has_value() || requestedAtEnd_;
  }
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  [[nodiscard]] bool isWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  void markWaiting() {
    std::lock_guard lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> requestSeenAt_;  // guarded by mutex_
  bool waiting_ = false;                            // guarded by mutex_
  bool released_ = false;                           // guarded by mutex_
  bool ended_ = false;                              // guarded by mutex_
  bool requestedAtEnd_ = false;                     // guarded by mutex_
};

enum class JobEnd {
  returnsAtOnce,
  throwsAtOnce,
  cancelsItselfAtOnce,
  cancelsItselfWhenAsked,
  returnsWhenReleased,
  holdsPastTheRequestThenReturns,
  holdsPastTheRequestThenThrows,
};

Utils::Job makeJob(JobEnd how, std::shared_ptr<JobProbe> probe) {
  return [how, probe = std::move(probe)] {
    switch (how) {
      case JobEnd::returnsAtOnce:
        probe->end();
        return;
      case JobEnd::throwsAtOnce:
        probe->end();
        throw JobFailure();
      case JobEnd::cancelsItselfAtOnce:
        probe->end();
        Concurrency::cancel_current_task();
      case JobEnd::cancelsItselfWhenAsked:
        probe->awaitCancellationRequest();
        probe->end();
        Concurrency::cancel_current_task();
      case JobEnd::returnsWhenReleased:
        probe->awaitRelease();
        probe->end();
        return;
      case JobEnd::holdsPastTheRequestThenReturns:
        probe->awaitCancellationRequest();
        probe->awaitRelease();
        probe->end();
        return;
      case JobEnd::holdsPastTheRequestThenThrows:
        probe->awaitCancellationRequest();
        probe->awaitRelease();
        probe->end();
        throw JobFailure();
    }
  };
}

// --- How the chain ends, by what the job does --------------------------------------------------

enum class DoneFrom {
  beforeTheDeadline,  // the job returned in time: done once the completion check has run
  theDeadline,        // done only once the timeout has elapsed, however early the job ended
  theRelease,         // the job outlives the deadline: done only once it ends
};

struct ChainEndCase {
  const char* name;
  JobEnd job;
  int timeoutSeconds;
  bool jobSeesTheRequest;  // the source was cancelled while the job still ran
  DoneFrom doneFrom;
};

void PrintTo(const ChainEndCase& c, std::ostream* os) { *os << c.name; }

class HowTheChainEnds : public testing::TestWithParam<ChainEndCase> {};

TEST_P(HowTheChainEnds, ByWhatTheJobDoes) {
  const ChainEndCase& c = GetParam();
  const auto probe = std::make_shared<JobProbe>();
  const auto start = Clock::now();
  const Utils::Task task(1, makeJob(c.job, probe), c.timeoutSeconds);
  const auto deadline = start + std::chrono::seconds(c.timeoutSeconds);

  std::optional<Clock::time_point> releasedAt;
  if (c.doneFrom == DoneFrom::theRelease) {
    ASSERT_TRUE(probe->waitForRequestSeen()) << "the job never saw the cancellation request";
    EXPECT_FALSE(task.isDone()) << "done past the deadline while the job still runs";
    releasedAt = Clock::now();
    probe->release();
  }
  const auto doneSeenAt = waitUntilDone(task);
  ASSERT_TRUE(doneSeenAt) << "the Task never reported done";

  // The job ends before its chain does, so all it recorded is visible now.
  EXPECT_TRUE(probe->ended());
  EXPECT_EQ(probe->sawRequest(), c.jobSeesTheRequest);
  if (const auto seenAt = probe->requestSeenAt()) {
    EXPECT_GE(*seenAt, deadline) << "cancellation requested before the timeout elapsed";
  }
  switch (c.doneFrom) {
    case DoneFrom::beforeTheDeadline:
      EXPECT_LT(*doneSeenAt, deadline);
      break;
    case DoneFrom::theDeadline:
      EXPECT_GE(*doneSeenAt, deadline) << "done before the timeout elapsed";
      break;
    case DoneFrom::theRelease:
      EXPECT_GE(*doneSeenAt, *releasedAt);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    TimedTask, HowTheChainEnds,
    testing::Values(
        ChainEndCase{"JobReturnsAtOnce", JobEnd::returnsAtOnce, 2, false,
                     DoneFrom::beforeTheDeadline},
        ChainEndCase{"JobCancelsItselfWhenAsked", JobEnd::cancelsItselfWhenAsked, 1, true,
                     DoneFrom::theDeadline},
        ChainEndCase{"JobIgnoresTheRequestAndReturnsLater", JobEnd::holdsPastTheRequestThenReturns,
                     1, true, DoneFrom::theRelease},
        ChainEndCase{"JobIgnoresTheRequestAndThrowsLater", JobEnd::holdsPastTheRequestThenThrows, 1,
                     true, DoneFrom::theRelease},
        ChainEndCase{"JobCancelsItselfAtOnce", JobEnd::cancelsItselfAtOnce, 1, false,
                     DoneFrom::theDeadline},
        ChainEndCase{"JobThrowsAtOnce", JobEnd::throwsAtOnce, 1, false, DoneFrom::theDeadline}),
    [](const testing::TestParamInfo<ChainEndCase>& row) { return std::string(row.param.name); });

// --- Copies, lifetime and independence ----------------------------------------------------------

TEST(TimedTask, ACopyAnswersLikeTheOriginalAtEveryMoment) {
  const auto probe = std::make_shared<JobProbe>();
  const Utils::Task original(7, makeJob(JobEnd::returnsWhenReleased, probe), kNoTimeout);
  const Utils::Task copy(original);
  Utils::Task assigned(
      8, [] {}, 2);
  assigned = original;
  Utils::Task retimed(original);
  retimed.setTimeout(5);

  for (const Utils::Task* t : std::initializer_list<const Utils::Task*>{&copy, &assigned}) {
    EXPECT_EQ(t->getId(), 7);
    EXPECT_EQ(t->getTimeout(), kNoTimeout);
    EXPECT_FALSE(t->isDone());
  }
  EXPECT_FALSE(original.isDone());
  EXPECT_EQ(original.getTimeout(), kNoTimeout) << "the timeout is a value of each copy";

  probe->release();
  ASSERT_TRUE(waitUntilDone(copy));
  EXPECT_TRUE(original.isDone());
  EXPECT_TRUE(assigned.isDone());
  EXPECT_TRUE(retimed.isDone());
}

TEST(TimedTask, DestroyingTheOriginalNeitherChangesACopyNorCancelsTheJob) {
  const auto probe = std::make_shared<JobProbe>();
  std::optional<Utils::Task> original(std::in_place, 3, makeJob(JobEnd::returnsWhenReleased, probe),
                                      kNoTimeout);
  const Utils::Task copy(*original);
  original.reset();

  EXPECT_FALSE(probe->ended()) << "destroying the Task waited for its job";
  EXPECT_EQ(copy.getId(), 3);
  EXPECT_FALSE(copy.isDone());
  probe->release();
  ASSERT_TRUE(waitUntilDone(copy));
  EXPECT_FALSE(probe->sawRequest());
}

// Every Task goes (copied as a vector grows, moved up by an erase, copied with the vector, then
// destroyed) while its job still runs; the timeout then fires with no Task left. The chain must
// still cancel the job, run to its end and free itself, the job's copy of its probe included.
TEST(TimedTask, EveryCopyMayGoWhileTheJobRunsAndTheChainStillEnds) {
  constexpr int kTasks = 6;
  std::vector<std::shared_ptr<JobProbe>> probes;
  {
    std::vector<Utils::Task> tasks;
    for (int i = 0; i < kTasks; ++i) {
      probes.push_back(std::make_shared<JobProbe>());
      tasks.emplace_back(i, makeJob(JobEnd::holdsPastTheRequestThenReturns, probes.back()), 1);
    }
    tasks.erase(tasks.begin());
    std::vector<Utils::Task> copies = tasks;
    copies.insert(copies.begin(), tasks.back());
  }
  for (const auto& probe : probes) {
    EXPECT_FALSE(probe->ended()) << "destroying the Tasks waited for a job";
  }
  for (const auto& probe : probes) {
    ASSERT_TRUE(probe->waitForRequestSeen());
    probe->release();
  }
  for (const auto& probe : probes) {
    EXPECT_TRUE(pollUntil([&] { return probe.use_count() == 1; }))
        << "the chain never freed the job";
  }
}

TEST(TimedTask, TheTimeoutOfOneTaskNeverCancelsAnothersJob) {
  const auto timedOut = std::make_shared<JobProbe>();
  const auto other = std::make_shared<JobProbe>();
  const Utils::Task first(1, makeJob(JobEnd::cancelsItselfWhenAsked, timedOut), 1);
  const Utils::Task second(2, makeJob(JobEnd::returnsWhenReleased, other), kNoTimeout);

  ASSERT_TRUE(timedOut->waitForRequestSeen());
  ASSERT_TRUE(waitUntilDone(first));
  EXPECT_FALSE(second.isDone());
  other->release();
  ASSERT_TRUE(waitUntilDone(second));
  EXPECT_FALSE(other->sawRequest());
}

// With no delay the race is decided as soon as the timer has fired: a job still running
// then is asked to stop. The job may also never start, its token being cancelled first.
TEST(TimedTask, ZeroTimeoutAsksAJobStillRunningToStop) {
  const auto probe = std::make_shared<JobProbe>();
  const Utils::Task task(1, makeJob(JobEnd::cancelsItselfWhenAsked, probe), 0);
  ASSERT_TRUE(waitUntilDone(task));
  if (probe->ended()) {
    EXPECT_TRUE(probe->sawRequest());
  }
}

// A zero timeout makes the job and its timeout race in every interleaving the machine
// offers: each job returns, throws, cancels itself, or waits for the request, and may also be
// cancelled before it starts. Whatever happens, every chain ends and frees the job.
TEST(TimedTask, ManyTasksRacingAZeroTimeoutAllEndAndFreeTheirJobs) {
  constexpr int kTasks = 400;
  const auto witness = std::make_shared<int>(0);
  std::vector<Utils::Task> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back(
        i,
        [kind = i % 4, witness] {
          switch (kind) {
            case 0:
              return;
            case 1:
              throw JobFailure();
            case 2:
              Concurrency::cancel_current_task();
            default:
              static_cast<void>(
                  pollUntil([] { return Concurrency::is_task_cancellation_requested(); }));
          }
        },
        0);
  }
  for (const Utils::Task& task : tasks) {
    ASSERT_TRUE(waitUntilDone(task)) << "Task " << task.getId() << " never ended";
  }
  tasks.clear();
  EXPECT_TRUE(pollUntil([&] { return witness.use_count() == 1; }));
}

// Adds `count` Tasks of a job that returns at once to `tasks`, and waits until each is done.
void runQuickJobs(std::vector<Utils::Task>& tasks, int count, int timeoutSeconds) {
  tasks.reserve(tasks.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    tasks.emplace_back(
        i, [] {}, timeoutSeconds);
  for (const Utils::Task& task : tasks) ASSERT_TRUE(waitUntilDone(task));
}

// Every block that a Task takes (the states of its chain, its timer and its call block) is
// freed by the end of its delay, not kept until exit. A warm-up round first grows what the
// library keeps for good (its threads, the timer service's lists), and settles.
TEST(TimedTask, EveryBlockComesBackOnceItsDelayHasPassed) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  using Concurrency::testing::liveHeap;
  constexpr int kTasks = 200;
  constexpr std::int64_t kSlackBlocks = 32;  // a block lost per ten Tasks exceeds it
  const auto runRound = [] {
    std::vector<Utils::Task> tasks;
    runQuickJobs(tasks, kTasks, 0);
  };
  runRound();
  const std::int64_t baseline = settledLiveHeap().blocks;
  runRound();
  EXPECT_TRUE(pollUntil([&] { return liveHeap().blocks - baseline <= kSlackBlocks; }))
      << liveHeap().blocks - baseline << " blocks still live";
}

// What a Task holds while its timeout is armed, once its job has run: its cancellation state and
// the state of the race of its job against the timeout; the job that won freed the timer. The
// bounds leave room for the timer service's spare capacity.
TEST(TimedTask, ALiveTaskWhoseJobHasRunHoldsThreeBlocks) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  using Concurrency::testing::liveHeap;
  constexpr int kTasks = 1000;
  constexpr std::int64_t kBlocksPerTask = 3;
  constexpr std::int64_t kSlackBlocks = 32;
  constexpr std::int64_t kBytesPerTask = 800;
  std::vector<Utils::Task> tasks;
  // A round with no timeout first, so that what the library keeps for good (its threads, the
  // timer service's lists) exists before the count starts.
  runQuickJobs(tasks, kTasks, 0);
  tasks.clear();
  const Concurrency::testing::Live before = settledLiveHeap();
  runQuickJobs(tasks, kTasks, kNoTimeout);
  // The job's state and the steps that have run are freed on the library's threads, some just
  // after isDone() has turned true.
  Concurrency::testing::Live held{};
  EXPECT_TRUE(pollUntil([&] {
    held = liveHeap() - before;
    return held.blocks <= kBlocksPerTask * kTasks + kSlackBlocks &&
           held.bytes <= kBytesPerTask * kTasks;
  })) << static_cast<double>(held.blocks) / kTasks
      << " blocks and " << held.bytes / kTasks << " bytes per Task";
  std::cout << "[ figures  ] a live Task whose job has run: " << held.bytes / kTasks << " bytes in "
            << static_cast<double>(held.blocks) / kTasks << " blocks\n";
}

// What a Task holds while its job runs and its timeout is armed: its cancellation state, the
// job's state, the race of the job against its timeout, and the timer. The jobs wait on one
// flag; a first round grows the pool's threads to hold them, so that the count sees the Tasks
// alone. The bounds are what a running Task may take, with room for the timer service's spare
// capacity; a state more for each Task exceeds them.
TEST(TimedTask, ALiveTaskWhoseJobRunsHoldsNoMoreThanItsRaceNeeds) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  using Concurrency::testing::liveHeap;
  constexpr int kTasks = 64;
  constexpr std::int64_t kHalfBlocksPerTask = 11;
  constexpr std::int64_t kBytesPerTask = 770;
  const auto startRound = [](std::vector<Utils::Task>& tasks, std::atomic<bool>& release,
                             std::atomic<int>& running) {
    tasks.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back(
          i,
          [&release, &running] {
            running.fetch_add(1);
            release.wait(false);
          },
          kNoTimeout);
    }
    return pollUntil([&] { return running.load() == kTasks; }).has_value();
  };
  const auto endRound = [](std::vector<Utils::Task>& tasks, std::atomic<bool>& release) {
    release = true;
    release.notify_all();
    for (const Utils::Task& task : tasks) ASSERT_TRUE(waitUntilDone(task));
    tasks.clear();
  };
  {
    std::vector<Utils::Task> tasks;
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    ASSERT_TRUE(startRound(tasks, release, running));
    endRound(tasks, release);
  }
  // A round in which the pool made or retired a thread counts that thread's memory too: such a
  // round is measured again.
  Concurrency::testing::Live held{};
  for (int round = 0; round < 5; ++round) {
    const std::size_t threadsBefore = Concurrency::internal::poolStats().threads;
    const Concurrency::testing::Live before = settledLiveHeap();
    std::vector<Utils::Task> tasks;
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    ASSERT_TRUE(startRound(tasks, release, running));
    held = settledLiveHeap() - before;
    const bool sameThreads = Concurrency::internal::poolStats().threads == threadsBefore;
    endRound(tasks, release);
    if (sameThreads) break;
  }
  EXPECT_LE(2 * held.blocks, kHalfBlocksPerTask * kTasks)
      << static_cast<double>(held.blocks) / kTasks;
  EXPECT_LE(held.bytes, kBytesPerTask * kTasks) << held.bytes / kTasks;
  std::cout << "[ figures  ] a live Task whose job runs: " << held.bytes / kTasks << " bytes in "
            << static_cast<double>(held.blocks) / kTasks << " blocks\n";
}

// A Task whose job did not complete before its timeout, once done, holds what a done Task
// holds: its cancellation state and its last task, not the job's state as well. The job cancels
// itself, so that no exception of its own is kept.
TEST(TimedTask, ADoneTaskWhoseJobCancelledItselfHoldsNoMoreThanOneWhoseJobReturned) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kTasks = 200;
  constexpr std::int64_t kBlocksPerTask = 2;
  constexpr std::int64_t kSlackBlocks = 32;  // a block more per Task exceeds it
  const auto runRound = [](std::vector<Utils::Task>& tasks) {
    tasks.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back(
          i, [] { Concurrency::cancel_current_task(); }, 0);
    }
    for (const Utils::Task& task : tasks) ASSERT_TRUE(waitUntilDone(task));
  };
  {
    std::vector<Utils::Task> tasks;
    runRound(tasks);
  }
  const Concurrency::testing::Live before = settledLiveHeap();
  std::vector<Utils::Task> tasks;
  runRound(tasks);
  const Concurrency::testing::Live held = settledLiveHeap() - before;
  EXPECT_LE(held.blocks, kBlocksPerTask * kTasks + kSlackBlocks)
      << static_cast<double>(held.blocks) / kTasks << " blocks per done Task";
}

// cancel() on any copy reaches the job at once; a job that then ends itself leaves the chain
// waiting for the timeout, as one that cancelled itself on its own would.
TEST(TimedTask, CancelAsksTheJobToStopAndTheChainStillWaitsForTheTimeout) {
  const auto probe = std::make_shared<JobProbe>();
  const Utils::Task task(1, makeJob(JobEnd::cancelsItselfWhenAsked, probe), kNoTimeout);
  const Utils::Task copy(task);
  ASSERT_TRUE(probe->waitForWaiting());  // cancelled before it starts, a job never runs
  copy.cancel();
  ASSERT_TRUE(probe->waitForRequestSeen());
  ASSERT_TRUE(pollUntil([&] { return probe->ended(); }));
  EXPECT_FALSE(task.isDone());
}

TEST(TimedTask, CancelledJobThatReturnsNormallyEndsTheChainAtOnce) {
  const auto probe = std::make_shared<JobProbe>();
  const Utils::Task task(1, makeJob(JobEnd::returnsWhenReleased, probe), kNoTimeout);
  ASSERT_TRUE(probe->waitForWaiting());
  task.cancel();
  probe->release();
  ASSERT_TRUE(waitUntilDone(task));
  EXPECT_TRUE(probe->sawRequest());
}

// Under ThreadSanitizer this shows the ordering that isDone() promises: the plain write of the
// job happens before the read that follows a true isDone().
TEST(TimedTask, WhatTheJobWroteIsVisibleOnceDone) {
  int result = 0;
  const Utils::Task task(
      1, [&result] { result = 42; }, kNoTimeout);
  ASSERT_TRUE(waitUntilDone(task));
  EXPECT_EQ(result, 42);
}

// A job's exception is retrieved by nothing, also when the last handle to its chain goes.
TEST(TimedTask, AThrowingJobPrintsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<Clock::time_point> doneSeenAt;
  {
    const Utils::Task task(
        1, [] { throw JobFailure(); }, 1);
    doneSeenAt = waitUntilDone(task);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(doneSeenAt);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// --- Timeout and arguments ----------------------------------------------------------------------

TEST(TimedTask, KeepsItsTimeoutInWholeSeconds) {
  static_assert(Utils::Task::kMaxTimeoutSeconds == 2147483);
  for (const int seconds : {0, 1, 10, Utils::Task::kMaxTimeoutSeconds}) {
    SCOPED_TRACE(seconds);
    Utils::Task task(
        1, [] {}, seconds);
    EXPECT_EQ(task.getTimeout(), seconds);
    task.setTimeout(10);
    EXPECT_EQ(task.getTimeout(), 10);
    task.setTimeout(seconds);
    EXPECT_EQ(task.getTimeout(), seconds);
  }
}

const int kOutOfRangeTimeouts[] = {-1, 2147484, std::numeric_limits<int>::min(),
                                   std::numeric_limits<int>::max()};

TEST(TimedTask, RejectsATimeoutOutOfRangeAndStartsNothing) {
  for (const int seconds : kOutOfRangeTimeouts) {
    SCOPED_TRACE(seconds);
    const auto probe = std::make_shared<JobProbe>();
    try {
      static_cast<void>(Utils::Task(1, makeJob(JobEnd::returnsAtOnce, probe), seconds));
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find("0 to 2147483 seconds"), std::string::npos) << e.what();
    }
    // A job handed to the task library would still be held there, by its task.
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(probe->ended());
  }
}

TEST(TimedTask, SetTimeoutRejectsAValueOutOfRangeAndKeepsTheOldOne) {
  Utils::Task task(
      1, [] {}, 5);
  for (const int seconds : kOutOfRangeTimeouts) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW(task.setTimeout(seconds), std::out_of_range);
    EXPECT_EQ(task.getTimeout(), 5);
  }
}

TEST(TimedTask, TakesATimeoutInMillisecondsWithinTheSignedThirtyTwoBitRange) {
  using std::chrono::milliseconds;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  for (const milliseconds timeout : {milliseconds(0), milliseconds(1500), milliseconds(kMax)}) {
    SCOPED_TRACE(timeout.count());
    const Utils::Task task(
        1, [] {}, timeout);
    EXPECT_EQ(task.getTimeout(), timeout.count() / 1000);
  }
  for (const milliseconds timeout : {milliseconds(-1), milliseconds(std::int64_t{kMax} + 1)}) {
    SCOPED_TRACE(timeout.count());
    const auto probe = std::make_shared<JobProbe>();
    EXPECT_THROW(static_cast<void>(Utils::Task(1, makeJob(JobEnd::returnsAtOnce, probe), timeout)),
                 std::out_of_range);
    EXPECT_EQ(probe.use_count(), 1);
  }
}

TEST(TimedTask, RejectsAnEmptyJob) {
  EXPECT_THROW(static_cast<void>(Utils::Task(1, Utils::Job(), 1)), std::invalid_argument);
}

// --- The timeout primitives ---------------------------------------------------------------------

TEST(TimeoutRace, CompleteAfterEndsOnceTheTimeoutStoredWhenItIsCalledHasElapsed) {
  Utils::Task host(
      0, [] {}, kNoTimeout);
  host.setTimeout(1);
  const auto start = Clock::now();
  const Concurrency::task<void> delay = host.completeAfter();
  const auto doneSeenAt = pollUntil([&] { return delay.is_done(); });
  ASSERT_TRUE(doneSeenAt);
  EXPECT_GE(*doneSeenAt, start + 1s);
  EXPECT_NO_THROW(delay.get());
}

class TheGuardedTask : public testing::TestWithParam<timeoutrace::Case> {};

TEST_P(TheGuardedTask, EndsTheWayItsJobEnds) {
  const timeoutrace::Case& c = GetParam();
  const Utils::Task host(
      0, [] {}, 1);
  const Concurrency::cancellation_token_source cts;
  const auto start = Clock::now();
  const Concurrency::task<void> guarded = host.cancelAfterTimeout(
      Concurrency::create_task(c.body, Concurrency::task_options(cts.get_token())), cts);
  const auto deadline = start + 1s;

  const auto doneSeenAt = pollUntil([&] { return guarded.is_done(); });
  ASSERT_TRUE(doneSeenAt);
  if (c.endsBeforeTheTimeout) {
    EXPECT_LT(*doneSeenAt, deadline);
  } else {
    EXPECT_GE(*doneSeenAt, deadline) << "ended before the delay elapsed";
  }
  if (!c.sourceCancelled) {
    std::this_thread::sleep_until(deadline + timeoutrace::kUncancelledMargin);
  }
  EXPECT_EQ(cts.get_token().is_canceled(), c.sourceCancelled);
  switch (c.ends) {
    case tasktest::Ended::completed:
      EXPECT_NO_THROW(guarded.get());
      break;
    case tasktest::Ended::faulted:
      EXPECT_THROW(guarded.get(), timeoutrace::BodyFailure);
      break;
    case tasktest::Ended::canceled:
      EXPECT_THROW(guarded.get(), Concurrency::task_canceled);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(TimeoutRace, TheGuardedTask, testing::ValuesIn(timeoutrace::kCases),
                         timeoutrace::nameOf);

// A zero delay decides the race at once for a job that has not ended; the guarded task then
// still ends only with the job.
TEST(TimeoutRace, ZeroDelayCancelsTheSourceOfAJobStillRunning) {
  const Utils::Task host(
      0, [] {}, 0);
  const Concurrency::task_completion_event<void> jobEnd;
  const Concurrency::cancellation_token_source cts;
  const Concurrency::task<void> guarded =
      host.cancelAfterTimeout(Concurrency::task<void>(jobEnd), cts);

  ASSERT_TRUE(pollUntil([&] { return cts.get_token().is_canceled(); }));
  EXPECT_FALSE(guarded.is_done());
  jobEnd.set();
  ASSERT_TRUE(pollUntil([&] { return guarded.is_done(); }));
  EXPECT_NO_THROW(guarded.get());
}

// --- What a Task holds, and what it builds first ----------------------------------------------

// Once its job has ended and its Task is done, nothing of a timeout stays behind: a long timeout
// with a steady flow of quick jobs must not hold memory for every job of the whole timeout.
TEST(TimedTask, AJobThatHasEndedLeavesNothingOfItsTimeoutBehind) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  using Concurrency::testing::liveHeap;
  constexpr int kTasks = 2000;
  constexpr std::int64_t kSlackBlocks = 32;  // a block kept per sixty Tasks exceeds it
  {
    std::vector<Utils::Task> tasks;
    runQuickJobs(tasks, kTasks, 0);
  }
  const std::int64_t baseline = settledLiveHeap().blocks;
  {
    std::vector<Utils::Task> tasks;
    runQuickJobs(tasks, kTasks, kNoTimeout);
  }
  EXPECT_TRUE(pollUntil([&] { return liveHeap().blocks - baseline <= kSlackBlocks; }))
      << static_cast<double>(liveHeap().blocks - baseline) / kTasks
      << " blocks per ended job still held for its timeout";
}

// A constructor that runs out of memory throws std::bad_alloc having started nothing: every copy
// of the job is gone by then, so it never runs, least of all without its timeout. Allocations
// fail from the n-th on, for each n until the constructor succeeds, so that each allocation
// point of the constructor fails in turn. Each attempt runs on a thread of its own, whose state
// cache starts empty, so that its blocks come from operator new rather than from blocks that
// earlier Tasks left free.
TEST(TimedTask, AConstructorThatRunsOutOfMemoryStartsNothing) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kMostPoints = 100;
  {  // The pool and the timer service exist before the allocations fail.
    const Utils::Task warmUp(
        0, [] {}, 0);
    ASSERT_TRUE(waitUntilDone(warmUp));
  }
  int failedPoints = 0;
  bool built = false;
  for (int allowed = 0; allowed < kMostPoints && !built; ++allowed) {
    const auto ran = std::make_shared<std::atomic<int>>(0);
    std::optional<Utils::Task> task;
    bool threw = false;
    std::thread([&] {
      Utils::Job job = [ran] { ran->fetch_add(1); };
      try {
        const Concurrency::testing::FailingAllocations failing(allowed);
        task.emplace(1, std::move(job), kNoTimeout);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }).join();
    if (threw) {
      ++failedPoints;
      EXPECT_EQ(ran.use_count(), 1)
          << "a copy of the job outlived a failed constructor, after " << allowed << " allocations";
      EXPECT_EQ(ran->load(), 0) << "the job ran although its Task failed, after " << allowed
                                << " allocations";
      continue;
    }
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(waitUntilDone(*task));
    EXPECT_EQ(ran->load(), 1);
    built = true;
  }
  EXPECT_TRUE(built) << "the constructor never succeeded";
  EXPECT_GE(failedPoints, 3) << "the constructor allocates its job's state, its delay and its "
                                "timer and its completion check";
  std::cout << "[ figures  ] allocation points of a Task's construction tried: " << failedPoints
            << "\n";
}

// --- Timeouts that nothing can hold up ----------------------------------------------------------

// An entry that the timer thread itself calls at its due time, to count, there and then, the
// sources already cancelled: a timeout that the timer thread delivers in due order is cancelled
// by the time any later timer fires, whatever the pool's threads are doing. What it counts lives
// in a block that the call keeps for itself, so the test may go as soon as it has seen the count.
class CancelledByItsDueTime final : public Concurrency::internal::TimerEntry {
 public:
  explicit CancelledByItsDueTime(std::vector<Concurrency::cancellation_token_source> sources)
      : seen_(std::make_shared<Seen>()), sources_(std::move(sources)) {}

  [[nodiscard]] Concurrency::internal::WorkItem* due(std::uint64_t) noexcept override {
    int cancelled = 0;
    for (const auto& source : sources_) cancelled += source.get_token().is_canceled() ? 1 : 0;
    const std::shared_ptr<Seen> seen = seen_;
    release();  // the service's reference, which due() takes over
    std::lock_guard lock(seen->mutex);
    seen->cancelled = cancelled;
    seen->changed.notify_all();
    return nullptr;
  }

  // The count, once the timer thread has called; nothing if it has not within kPatience.
  [[nodiscard]] std::optional<int> waitForCount() const {
    std::unique_lock lock(seen_->mutex);
    seen_->changed.wait_for(lock, kPatience, [&] { return seen_->cancelled.has_value(); });
    return seen_->cancelled;
  }

 protected:
  void lastReleased() noexcept override {}  // the test owns it

 private:
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> cancelled;  // guarded by mutex
  };

  const std::shared_ptr<Seen> seen_;
  const std::vector<Concurrency::cancellation_token_source> sources_;
};

// What holds the pool's threads while timeouts come due.
enum class Load {
  // Continuations that block, while many Task bodies poll for their own timeout.
  blockingContinuationsAndPollingBodies,
  // Repeating timers whose callbacks block.
  repeatingTimersWithBlockingCallbacks,
};

std::string nameOf(Load load) {
  return load == Load::blockingContinuationsAndPollingBodies
             ? "BlockingContinuations"
             : "RepeatingTimersWithBlockingCallbacks";
}

class TimeoutUnderLoad : public testing::TestWithParam<Load> {};

// Timeouts of one second come due while the load holds the pool: each race's source is cancelled
// by the time the timer thread fires a probe due a little later, and each polling job sees its
// own timeout (the longer one that let them all start first).
TEST_P(TimeoutUnderLoad, IsDeliveredInDueOrderWhateverThePoolIsDoing) {
  constexpr int kBlockingContinuations = 16;
  constexpr int kPollingBodies = 240;
  constexpr int kRepeatingTimers = 500;
  constexpr int kHeldCallbacks = 200;
  constexpr int kRaces = 20;
  constexpr auto kProbeAfterTheTimeouts = 50ms;
  // Long enough for every polling body to start first.
  constexpr int kPollingTimeoutSeconds = 10;
  constexpr auto kPollingTimeout = std::chrono::seconds(kPollingTimeoutSeconds);
  const Load load = GetParam();

  // The load.
  std::atomic<bool> released{false};
  std::atomic<int> blocking{0};
  std::vector<Concurrency::task<void>> continuations;
  std::vector<std::shared_ptr<JobProbe>> probes;
  std::vector<Utils::Task> pollingTasks;
  std::vector<Clock::time_point> builtAt;
  std::vector<std::unique_ptr<Concurrency::call<int>>> slowTargets;
  std::vector<std::unique_ptr<Concurrency::timer<int>>> repeating;
  std::atomic<int> slowCallbacks{0};
  if (load == Load::blockingContinuationsAndPollingBodies) {
    // The bodies first, then the continuations: together they may take every thread the pool
    // is allowed.
    pollingTasks.reserve(kPollingBodies);
    for (int i = 0; i < kPollingBodies; ++i) {
      probes.push_back(std::make_shared<JobProbe>());
      builtAt.push_back(Clock::now());
      pollingTasks.emplace_back(i, makeJob(JobEnd::cancelsItselfWhenAsked, probes.back()),
                                kPollingTimeoutSeconds);
    }
    ASSERT_TRUE(pollUntil(
        [&] {
          return std::all_of(probes.begin(), probes.end(),
                             [](const auto& p) { return p->isWaiting(); });
        },
        kPollingTimeout / 2))
        << "not every polling job started";
    for (int i = 0; i < kBlockingContinuations; ++i) {
      continuations.push_back(Concurrency::create_task([] {}).then([&blocking, &released] {
        blocking.fetch_add(1);
        released.wait(false);  // blocks its thread where the pool cannot see it
      }));
    }
    ASSERT_TRUE(pollUntil([&] { return blocking.load() == kBlockingContinuations; }));
  } else {
    for (int i = 0; i < kRepeatingTimers; ++i) {
      slowTargets.push_back(std::make_unique<Concurrency::call<int>>([&](const int&) {
        slowCallbacks.fetch_add(1);
        released.wait(false);
      }));
      repeating.push_back(
          std::make_unique<Concurrency::timer<int>>(1, 0, slowTargets.back().get(), true));
      repeating.back()->start();
    }
    // More than the pool keeps for steps alone: every thread that runs them is held.
    ASSERT_TRUE(pollUntil([&] { return slowCallbacks.load() >= kHeldCallbacks; }));
  }

  // The races, and the probe due after all of them.
  const Utils::Task host(
      0, [] {}, 1);
  const Concurrency::task_completion_event<void> jobsEnd;
  std::vector<Concurrency::cancellation_token_source> sources(kRaces);
  std::vector<Concurrency::task<void>> guarded;
  for (const auto& source : sources) {
    guarded.push_back(host.cancelAfterTimeout(Concurrency::task<void>(jobsEnd), source));
  }
  CancelledByItsDueTime probe(sources);
  Concurrency::internal::arm(
      Clock::now() + 1s + kProbeAfterTheTimeouts,
      Concurrency::internal::RefPtr<Concurrency::internal::TimerEntry>::share(&probe), 1);
  const std::optional<int> cancelled = probe.waitForCount();
  ASSERT_TRUE(cancelled) << "the probe was never called";
  EXPECT_EQ(*cancelled, kRaces) << "sources cancelled when a timer due after them fired";

  if (load == Load::blockingContinuationsAndPollingBodies) {
    static_cast<void>(pollUntil([&] {
      return std::all_of(probes.begin(), probes.end(),
                         [](const auto& p) { return p->requestSeenAt().has_value(); });
    }));
    int seen = 0;
    Clock::duration latest{};
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const std::optional<Clock::time_point> at = probes[i]->requestSeenAt();
      if (!at) continue;
      ++seen;
      latest = std::max(latest, *at - builtAt[i] - kPollingTimeout);
    }
    EXPECT_EQ(seen, kPollingBodies) << "polling jobs that saw their timeout";
    std::cout << "[ figures  ] polling jobs that saw their timeout: " << seen << " of "
              << kPollingBodies << ", the latest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()
              << " ms after it\n";
  }

  // The load lets go; every chain ends.
  jobsEnd.set();
  released = true;
  released.notify_all();
  repeating.clear();
  slowTargets.clear();
  for (const auto& task : guarded) EXPECT_TRUE(pollUntil([&] { return task.is_done(); }));
  for (const auto& task : continuations) EXPECT_TRUE(pollUntil([&] { return task.is_done(); }));
  for (const auto& task : pollingTasks) EXPECT_TRUE(waitUntilDone(task));
}

INSTANTIATE_TEST_SUITE_P(Loads, TimeoutUnderLoad,
                         testing::Values(Load::blockingContinuationsAndPollingBodies,
                                         Load::repeatingTimersWithBlockingCallbacks),
                         [](const testing::TestParamInfo<Load>& row) { return nameOf(row.param); });

// The timer and the call block of a delay are freed once it has elapsed, while the task that
// completeAfter() gave is still held: what that handle keeps is its own state, one block a delay.
// The slack leaves room for what the library's threads allocate meanwhile for themselves.
TEST(TimeoutRace, CompleteAfterFreesItsTimerAndCallBlockOnceTheDelayHasElapsed) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kDelays = 200;
  constexpr std::int64_t kSlackBlocks = 16;
  const Utils::Task host(
      0, [] {}, 0);
  ASSERT_TRUE(waitUntilDone(host));
  const auto holdDelays = [&host](std::vector<Concurrency::task<void>>& delays) {
    for (int i = 0; i < kDelays; ++i) delays.push_back(host.completeAfter());
    for (const auto& delay : delays) ASSERT_TRUE(pollUntil([&] { return delay.is_done(); }));
  };
  std::vector<Concurrency::task<void>> delays;
  delays.reserve(kDelays);
  holdDelays(delays);
  delays.clear();
  const Concurrency::testing::Live before = settledLiveHeap();
  holdDelays(delays);
  const Concurrency::testing::Live held = settledLiveHeap() - before;
  EXPECT_LE(held.blocks, kDelays + kSlackBlocks)
      << static_cast<double>(held.blocks) / kDelays << " blocks kept by each completed delay";
}

}  // namespace
