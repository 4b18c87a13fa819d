#include "concurrency/internal/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/concurrency.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Concurrency::call;
using Concurrency::cancel_current_task;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::is_task_cancellation_requested;
using Concurrency::task;
using Concurrency::task_completion_event;
using Concurrency::task_options;
using Concurrency::task_status;
using Concurrency::timer;
using Concurrency::details::poolStats;

// Generous: the machine is shared, may have 2 cores, and the sanitizers are slow. Only a fault
// comes near it.
constexpr auto kDeadline = 20s;

[[nodiscard]] unsigned coreThreads() { return static_cast<unsigned>(poolStats().coreThreads); }

// Polls until `done` holds or the deadline has passed; says which.
template <class Condition>
[[nodiscard]] bool holdsWithin(Condition done, std::chrono::nanoseconds limit = kDeadline) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
[[nodiscard]] bool endsWithin(const task<T>& t, std::chrono::nanoseconds limit = kDeadline) {
  return holdsWithin([&t] { return t.is_done(); }, limit);
}

// A count that tests wait on with a deadline.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : count_(count) {}

  void countDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_.notify_all();
  }

  [[nodiscard]] bool reachesZeroWithin(std::chrono::nanoseconds limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::size_t count_;  // guarded by mutex_
};

// A one-shot timer whose delivery sets an event, continued by `then`; the step frees both
// blocks before it calls `then`, as a timed job's chain does.
template <class Then>
task<void> afterDelay(unsigned int delayMs, Then then) {
  const task_completion_event<void> fired;
  auto* fireOnce = new timer<int>(delayMs, 0, nullptr, false);
  auto* callback = new call<int>([fired](const int&) { fired.set(); });
  fireOnce->link_target(callback);
  fireOnce->start();
  return task<void>(fired).then([callback, fireOnce, then] {
    delete callback;
    delete fireOnce;
    then();
  });
}

// More long bodies than hardware threads, each cancelled by its own 1-second timer: the
// timers' deliveries and the cancelling steps must still find threads, or the bodies never end.
// On a small, loaded machine a body may not have found a thread before its timer fired; it then
// never runs and ends cancelled, which is just as good.
TEST(SaturatedPool, TimersStillCancelEveryBody) {
  struct Job {
    Clock::time_point deadline;  // no earlier than the timer's due time
    bool ran = false;            // both written by the body, read once it has ended
    Clock::time_point ended;
    task<void> body;
    task<void> cancelled;
    bool seenDone = false;
  };
  const unsigned count = 4 * coreThreads();
  std::vector<Job> jobs(count);
  for (Job& job : jobs) {
    const cancellation_token_source source;
    job.body = create_task(
        [&job] {
          job.ran = true;
          while (!is_task_cancellation_requested()) {
          }
          job.ended = Clock::now();
        },
        task_options(source.get_token()));
    job.deadline = Clock::now() + 1s;
    job.cancelled = afterDelay(1000, [source] { source.cancel(); });
  }

  // Watch every body at once, so that a body that never ran gets its end time from here.
  const Clock::time_point giveUp = Clock::now() + kDeadline;
  std::size_t running = count;
  while (running > 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
    const Clock::time_point now = Clock::now();
    for (Job& job : jobs) {
      if (job.seenDone || !job.body.is_done()) continue;
      job.seenDone = true;
      if (!job.ran) job.ended = now;
      --running;
    }
  }
  ASSERT_EQ(running, 0u) << "bodies never cancelled";

  Clock::duration worst{};
  std::size_t neverRan = 0;
  for (const Job& job : jobs) {
    EXPECT_EQ(job.body.wait(), job.ran ? task_status::completed : task_status::canceled);
    EXPECT_GE(job.ended, job.deadline) << "a body was cancelled before its timer was due";
    worst = std::max(worst, job.ended - job.deadline);
    if (!job.ran) ++neverRan;
    EXPECT_TRUE(endsWithin(job.cancelled));
  }
  const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  RecordProperty("worstLatenessMs", std::to_string(worstMs));
  RecordProperty("bodiesThatNeverRan", std::to_string(neverRan));
  std::cout << count << " bodies (" << neverRan << " cancelled before they ran), worst lateness "
            << "after the 1 s deadline: " << worstMs << " ms\n";
}

TEST(SaturatedPool, GrowsWhileEveryThreadIsHeldAndRetiresTheExtraThreadsWhenIdle) {
  const std::size_t core = poolStats().coreThreads;
  const std::size_t count = 2 * core;
  Countdown started(count);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<task<void>> bodies;
  for (std::size_t i = 0; i < count; ++i) {
    bodies.push_back(create_task([&started, released] {
      started.countDown();
      released.wait();
    }));
  }
  ASSERT_TRUE(started.reachesZeroWithin()) << "the pool did not grow for the held threads";
  EXPECT_GE(poolStats().threads, count);

  release.set_value();
  for (const auto& body : bodies) ASSERT_TRUE(endsWithin(body));
  EXPECT_TRUE(holdsWithin([core] { return poolStats().threads == core; }, 30s))
      << poolStats().threads << " threads still alive, " << core << " expected";
}

// More blocked bodies than the pool has threads: no more than maxBodies of them run at once,
// the pool never grows past its bound, and steps (a timer's delivery, the continuation of a
// task) still find a thread while every body thread is held and bodies wait.
TEST(SaturatedPool, NeverGrowsPastItsBoundAndStillRunsStepsWhileBodiesWait) {
  const std::size_t bound = poolStats().maxThreads;
  const std::size_t bodyBound = poolStats().maxBodies;
  ASSERT_LT(bodyBound, bound);
  ASSERT_GE(bodyBound, poolStats().coreThreads);
  std::atomic<std::size_t> running{0};
  Countdown full(bodyBound);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<task<void>> bodies;
  for (std::size_t i = 0; i < bound + 8; ++i) {
    bodies.push_back(create_task([&, released] {
      ++running;
      full.countDown();
      released.wait();
    }));
  }
  ASSERT_TRUE(full.reachesZeroWithin());

  std::promise<void> stepsRan;
  const task<void> steps =
      afterDelay(1, [] {}).then([] { return 1; }).then([&stepsRan](int) { stepsRan.set_value(); });
  EXPECT_EQ(stepsRan.get_future().wait_for(kDeadline), std::future_status::ready)
      << "no step ran while bodies held every body thread";
  std::this_thread::sleep_for(100ms);  // several monitor ticks: room for a wrong extra thread
  EXPECT_EQ(running, bodyBound);
  EXPECT_LE(poolStats().threads, bound);

  release.set_value();
  for (const auto& body : bodies) ASSERT_TRUE(endsWithin(body));
  EXPECT_TRUE(endsWithin(steps));
}

// Every body thread is held by a body that ignores cancellation, and more bodies wait for one;
// their token is cancelled: they end unrun at once, without waiting for a body thread to free.
TEST(SaturatedPool, WaitingBodiesWhoseTokenIsCancelledEndWithoutABodyThread) {
  const std::size_t bodyBound = poolStats().maxBodies;
  Countdown full(bodyBound);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<task<void>> holders;
  for (std::size_t i = 0; i < bodyBound; ++i) {
    holders.push_back(create_task([&full, released] {
      full.countDown();
      released.wait();
    }));
  }
  ASSERT_TRUE(full.reachesZeroWithin());

  constexpr std::size_t kWaiting = 16;
  const cancellation_token_source source;
  std::atomic<int> ran{0};
  std::vector<task<void>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(create_task([&ran] { ++ran; }, task_options(source.get_token())));
  }
  EXPECT_TRUE(holdsWithin([] { return poolStats().waitingBodies >= kWaiting; }))
      << "the bodies were never set aside";
  source.cancel();
  for (const auto& body : waiting) {
    EXPECT_TRUE(endsWithin(body)) << "a cancelled body waited for a body thread";
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(poolStats().waitingBodies, 0u);

  release.set_value();
  for (const auto& holder : holders) ASSERT_TRUE(endsWithin(holder));
}

// More bodies than the pool has threads, each polling its own token, which its own one-second
// timer cancels: the deliveries and the cancelling steps run while bodies hold every body
// thread, and the bodies still waiting for one end unrun once cancelled.
TEST(SaturatedPool, EveryPollingBodyEndsWhenMoreWaitThanThePoolHasThreads) {
  const std::size_t count = poolStats().maxThreads + 16;
  std::atomic<std::size_t> ran{0};
  std::vector<task<void>> bodies;
  std::vector<task<void>> timeouts;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const cancellation_token_source source;
    bodies.push_back(create_task(
        [&ran] {
          ++ran;
          while (!is_task_cancellation_requested()) std::this_thread::sleep_for(1ms);
          cancel_current_task();
        },
        task_options(source.get_token())));
    timeouts.push_back(afterDelay(1000, [source] { source.cancel(); }));
  }
  std::size_t threads = 0;
  for (const auto& body : bodies) {
    ASSERT_TRUE(holdsWithin([&] {
      threads = std::max(threads, poolStats().threads);
      return body.is_done();
    })) << "a body never ended";
    EXPECT_EQ(body.wait(), task_status::canceled);
  }
  const auto lastEnded =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  for (const auto& timeout : timeouts) EXPECT_TRUE(endsWithin(timeout));
  EXPECT_LE(threads, poolStats().maxThreads);
  std::cout << "[ figures  ] " << count << " polling bodies, " << ran
            << " of them run, timeout 1 s: "
            << "the last ended after " << lastEnded.count() << " ms; the pool reached " << threads
            << " threads\n";
}

// A waiting body holds its thread, and what it waits for was queued right behind it (on its own
// thread's queue); the pool must move that work to another thread.
TEST(SaturatedPool, BodiesWaitingForTasksTheyCreatedAllFinish) {
  const unsigned count = 4 * coreThreads();
  std::vector<task<int>> bodies;
  for (unsigned i = 0; i < count; ++i) {
    bodies.push_back(create_task([] { return create_task([] { return 1; }).get() + 1; }));
  }
  for (const auto& body : bodies) {
    ASSERT_TRUE(endsWithin(body));
    EXPECT_EQ(body.get(), 2);
  }
}

TEST(SaturatedPool, BodyThatSetsAnEventAndWaitsForItsContinuationFinishes) {
  const task_completion_event<void> event;
  std::atomic<bool> stepRan{false};
  const task<void> step = task<void>(event).then([&stepRan] { stepRan = true; });
  auto body = create_task([event, step] {
    event.set();
    step.wait();
  });
  ASSERT_TRUE(endsWithin(body));
  EXPECT_TRUE(stepRan);
}

// Chains of short steps that never run out, more of them than threads: every thread always has
// a step of its own to run next. Work that arrives from outside (a new task, a timer's delivery)
// must still get its turn, and the pool makes progress, so adding threads is no answer.
class EndlessChains {
 public:
  // Returns once every chain has begun.
  explicit EndlessChains(std::size_t count) : started_(count), ended_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      (void)create_task([this] {
        started_.countDown();
        step();
      });
    }
    EXPECT_TRUE(started_.reachesZeroWithin()) << "a chain never began";
  }
  EndlessChains(const EndlessChains&) = delete;
  EndlessChains& operator=(const EndlessChains&) = delete;
  ~EndlessChains() {
    stop_ = true;
    EXPECT_TRUE(ended_.reachesZeroWithin()) << "a chain never ended";
  }

 private:
  void step() {
    if (stop_) {
      ended_.countDown();
      return;
    }
    (void)create_task([this] { step(); });
  }

  std::atomic<bool> stop_{false};
  Countdown started_;
  Countdown ended_;
};

TEST(SaturatedPool, WorkFromOutsideStillRunsBesideEndlessChainsOfShortSteps) {
  const EndlessChains chains(2 * poolStats().coreThreads);

  std::promise<void> taskRan;
  (void)create_task([&taskRan] { taskRan.set_value(); });
  EXPECT_EQ(taskRan.get_future().wait_for(kDeadline), std::future_status::ready);

  std::promise<void> delivered;
  call<int> target([&delivered](const int&) { delivered.set_value(); });
  timer<int> fireOnce(1, 0, &target, false);
  fireOnce.start();
  EXPECT_EQ(delivered.get_future().wait_for(kDeadline), std::future_status::ready);
}

// The body's two tasks are queued on its own thread (the first in the thread's queue, the second
// in its slot), which the body then holds; the threads beside it never run out of work of their
// own, so nobody would look at that queue.
TEST(SaturatedPool, WorkQueuedBehindAWaitingBodyStillRunsBesideEndlessChains) {
  const EndlessChains chains(2 * poolStats().coreThreads);

  auto body = create_task([] {
    auto first = create_task([] { return 1; });
    auto second = create_task([] { return 2; });
    return first.get() + second.get();
  });
  ASSERT_TRUE(endsWithin(body));
  EXPECT_EQ(body.get(), 3);
}

// Many producers, on and off the pool, at once: every item runs exactly once and no wake-up is
// lost (a lost one would leave the count short until the deadline).
TEST(ThreadPool, RunsEveryItemSubmittedFromManyThreads) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  std::atomic<int> runs{0};
  Countdown finished(2 * kProducers * kPerProducer);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          (void)create_task([&] {
            ++runs;
            finished.countDown();
            (void)create_task([&] {
              ++runs;
              finished.countDown();
            });
          });
        }
      });
    }
  }
  EXPECT_TRUE(finished.reachesZeroWithin());
  EXPECT_EQ(runs, 2 * kProducers * kPerProducer);
}

// One item at a time into a pool that has gone idle in between: the submission must wake a
// parked thread every time.
TEST(ThreadPool, IdlePoolPicksUpEverySubmission) {
  for (int i = 0; i < 3000; ++i) {
    std::promise<void> ran;
    (void)create_task([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready)
        << "submission " << i << " was never picked up";
  }
}

// An item of a batch that waits, up to the deadline, until every item of its batch has started.
// It frees itself once run, and the batch lives as long as any of its items, so that a test
// that fails early leaves nothing dangling behind.
class Rendezvous final : public Concurrency::details::WorkItem {
 public:
  struct Batch {
    explicit Batch(std::size_t count) : size(count), finished(count) {}
    const std::size_t size;
    Countdown finished;
    std::mutex mutex;
    std::condition_variable allStarted;
    std::size_t started = 0;  // guarded by mutex
    std::size_t met = 0;      // guarded by mutex; items that saw every other one start
  };

  explicit Rendezvous(std::shared_ptr<Batch> batch) : batch_(std::move(batch)) {}

  void execute() noexcept override {
    const std::shared_ptr<Batch> batch = std::move(batch_);
    delete this;
    {
      std::unique_lock lock(batch->mutex);
      if (++batch->started == batch->size) batch->allStarted.notify_all();
      if (batch->allStarted.wait_for(lock, kDeadline,
                                     [&batch] { return batch->started == batch->size; })) {
        ++batch->met;
      }
    }
    batch->finished.countDown();
  }

 private:
  std::shared_ptr<Batch> batch_;
};

// A batch from outside the pool, as the timer service hands over a round of deliveries: as many
// threads as it has items take it up at once, each time, also when the pool has gone idle
// since the last one. The items wait for one another, so a batch left to fewer threads (a wake
// lost, or a thread counted as searching that never comes) keeps one waiting until the
// deadline.
TEST(ThreadPool, BatchFromOutsideRunsOnAsManyThreadsAsItHasItems) {
  const std::size_t size = std::min<std::size_t>(coreThreads(), 4);
  for (int round = 0; round < 50; ++round) {
    const auto batch = std::make_shared<Rendezvous::Batch>(size);
    Concurrency::details::WorkItem* newest = nullptr;
    Concurrency::details::WorkItem* oldest = nullptr;
    for (std::size_t i = 0; i < size; ++i) {
      auto* item = new Rendezvous(batch);
      item->nextWork = newest;
      newest = item;
      if (oldest == nullptr) oldest = item;
    }
    Concurrency::details::scheduleBatch(newest, oldest, size);
    ASSERT_TRUE(batch->finished.reachesZeroWithin()) << "round " << round;
    std::lock_guard lock(batch->mutex);
    ASSERT_EQ(batch->met, size) << "round " << round;
  }
}

enum class AtExit {
  pollsWithoutToken,
  pollsItsToken,
  waitsForAnUnsetEvent,
  keepsUsingTheLayer,
  usesTheLayerInAnExitHandler
};

// The child's main: starts bodies that are still running when it exits the way a return from
// main does.
[[noreturn]] void exitWhileBodiesRun(AtExit kind) {
  const unsigned count = coreThreads() + 2;
  Countdown started(count);
  const cancellation_token_source source;
  const task_completion_event<void> never;
  for (unsigned i = 0; i < count; ++i) {
    (void)create_task(
        [&started, kind, never] {
          started.countDown();
          switch (kind) {
            case AtExit::waitsForAnUnsetEvent:
              task<void>(never).wait();
              break;
            case AtExit::keepsUsingTheLayer:
              while (!is_task_cancellation_requested()) {
                const task_completion_event<void> fired;
                call<int> target([fired](const int&) { fired.set(); });
                timer<int> fireOnce(0, 0, &target, false);
                fireOnce.start();
                create_task(fired).then([] { return create_task([] {}); }).wait();
              }
              break;
            default:
              while (!is_task_cancellation_requested()) {
              }
              break;
          }
        },
        task_options(kind == AtExit::pollsItsToken ? source.get_token()
                                                   : Concurrency::cancellation_token::none()));
  }
  if (kind == AtExit::pollsItsToken) (void)afterDelay(60'000, [source] { source.cancel(); });
  if (kind == AtExit::usesTheLayerInAnExitHandler) {
    std::atexit([] {
      const task_completion_event<void> fired;
      call<int> target([fired](const int&) { fired.set(); });
      timer<int> fireOnce(0, 0, &target, false);
      fireOnce.start();
      create_task(fired).then([] { return 1; }).wait();
    });
  }
  (void)started.reachesZeroWithin();
  std::exit(0);
}

[[nodiscard]] const char* nameOf(AtExit kind) {
  switch (kind) {
    case AtExit::pollsWithoutToken:
      return "PollingWithoutToken";
    case AtExit::pollsItsToken:
      return "PollingItsToken";
    case AtExit::waitsForAnUnsetEvent:
      return "WaitingForAnUnsetEvent";
    case AtExit::keepsUsingTheLayer:
      return "UsingTheLayer";
    case AtExit::usesTheLayerInAnExitHandler:
      return "UsingTheLayerInAnExitHandler";
  }
  return "Unknown";
}

void PrintTo(AtExit kind, std::ostream* out) { *out << nameOf(kind); }

class ProcessExit : public testing::TestWithParam<AtExit> {};

TEST_P(ProcessExit, IsPromptAndCleanWhileBodiesStillRun) {
  // The child runs this test again from the start in a fresh process, so the pool it exits with
  // is its own, not a copy of this process's pool without its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Clock::time_point startedAt = Clock::now();
  EXPECT_EXIT(exitWhileBodiesRun(GetParam()), testing::ExitedWithCode(0), "");
  EXPECT_LT(Clock::now() - startedAt, kDeadline);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ProcessExit,
                         testing::Values(AtExit::pollsWithoutToken, AtExit::pollsItsToken,
                                         AtExit::waitsForAnUnsetEvent, AtExit::keepsUsingTheLayer,
                                         AtExit::usesTheLayerInAnExitHandler),
                         [](const testing::TestParamInfo<AtExit>& tested) {
                           return nameOf(tested.param);
                         });

}  // namespace
