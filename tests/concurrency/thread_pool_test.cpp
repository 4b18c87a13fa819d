#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/waiting.h"
#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/concurrency/internal/scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Concurrency::call;
using Concurrency::cancel_current_task;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::is_task_cancellation_requested;
using Concurrency::scheduling_group;
using Concurrency::task;
using Concurrency::task_completion_event;
using Concurrency::task_options;
using Concurrency::task_status;
using Concurrency::timer;
using Concurrency::internal::poolStats;
using waiting::Countdown;
using waiting::endsWithin;
using waiting::holdsWithin;
using waiting::kDeadline;

[[nodiscard]] unsigned coreThreads() { return static_cast<unsigned>(poolStats().coreThreads); }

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

// More blocked bodies than the pool has threads: no more than the public bound of one group,
// scheduling_group::max_concurrent_bodies(), run at once, the pool never grows past its bound,
// and steps (a timer's delivery, the continuation of a task) still find a thread while every
// body thread is held and bodies wait.
TEST(SaturatedPool, NeverGrowsPastItsBoundAndStillRunsStepsWhileBodiesWait) {
  const std::size_t bound = poolStats().maxThreads;
  const std::size_t bodyBound = scheduling_group::max_concurrent_bodies();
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

// Bodies that hold every thread a group may use until they are released; the destructor
// releases them and waits for their end.
class HeldBodies {
 public:
  // Returns once `running` of the `count` bodies have started.
  HeldBodies(std::size_t count, std::size_t running) : started_(running) {
    for (std::size_t i = 0; i < count; ++i) {
      bodies_.push_back(create_task([this, released = released_] {
        started_.countDown();
        released.wait();
      }));
    }
    EXPECT_TRUE(started_.reachesZeroWithin()) << "the held bodies never started";
  }
  HeldBodies(const HeldBodies&) = delete;
  HeldBodies& operator=(const HeldBodies&) = delete;
  ~HeldBodies() {
    release();
    for (const auto& body : bodies_) EXPECT_TRUE(endsWithin(body));
  }

  void release() {
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }

 private:
  Countdown started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool releasedOnce_ = false;
  std::vector<task<void>> bodies_;
};

// The sweep after a cancellation takes out of the waiting FIFO only the bodies that would end
// unrun: the others keep their place and run once a thread is free.
TEST(SaturatedPool, WaitingBodiesNotCancelledKeepTheirPlaceWhenOthersAreCancelled) {
  const std::size_t bodyBound = poolStats().maxBodies;
  HeldBodies holders(bodyBound, bodyBound);

  constexpr std::size_t kEach = 16;
  const cancellation_token_source source;
  std::atomic<std::size_t> cancelledRan{0};
  Countdown keptRan(kEach);
  std::vector<task<void>> cancelled;
  std::vector<task<void>> kept;
  for (std::size_t i = 0; i < kEach; ++i) {
    cancelled.push_back(
        create_task([&cancelledRan] { ++cancelledRan; }, task_options(source.get_token())));
    kept.push_back(create_task([&keptRan] { keptRan.countDown(); }));
  }
  ASSERT_TRUE(holdsWithin([] { return poolStats().waitingBodies >= 2 * kEach; }))
      << "the bodies were never set aside";
  source.cancel();
  for (const auto& body : cancelled) EXPECT_TRUE(endsWithin(body));
  EXPECT_EQ(cancelledRan, 0u);
  EXPECT_EQ(poolStats().waitingBodies, kEach) << "the sweep took bodies that were not cancelled";
  for (const auto& body : kept) EXPECT_FALSE(body.is_done());

  holders.release();
  EXPECT_TRUE(keptRan.reachesZeroWithin()) << "a body that was not cancelled never ran";
  for (const auto& body : kept) EXPECT_TRUE(endsWithin(body));
}

// `count` continuations that block until released, all started.
class BlockedSteps {
 public:
  explicit BlockedSteps(std::size_t count) : started_(count) {
    const task<void> opened(gate_);
    for (std::size_t i = 0; i < count; ++i) {
      steps_.push_back(opened.then([this, released = released_] {
        started_.countDown();
        released.wait();
      }));
    }
    gate_.set();
  }
  BlockedSteps(const BlockedSteps&) = delete;
  BlockedSteps& operator=(const BlockedSteps&) = delete;
  ~BlockedSteps() {
    release_.set_value();
    for (const auto& step : steps_) EXPECT_TRUE(endsWithin(step));
  }

  [[nodiscard]] bool allStartedWithin(std::chrono::nanoseconds limit = kDeadline) {
    return started_.reachesZeroWithin(limit);
  }

 private:
  const task_completion_event<void> gate_;
  Countdown started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::vector<task<void>> steps_;
};

// Every thread of the pool is held by a step: the monitor must add a thread for the steps still
// queued, although none is free to run them (a free one would have taken them).
TEST(SaturatedPool, StuckStepsGetANewThreadWhenNoThreadIsFree) {
  // Only the core threads, once the extra threads of earlier tests have retired.
  ASSERT_TRUE(holdsWithin([] { return poolStats().threads == poolStats().coreThreads; }, 30s));
  BlockedSteps steps(poolStats().coreThreads + 4);
  EXPECT_TRUE(steps.allStartedWithin()) << "queued steps waited for a thread to free";
}

// Continuations that block take only threads that run steps: bodies still find threads, even
// once blocked continuations hold every thread that steps may have.
TEST(SaturatedPool, BodiesRunWhileContinuationsBlockEveryStepThread) {
  constexpr std::size_t kBodies = 20;
  BlockedSteps steps(poolStats().maxStepThreads);
  ASSERT_TRUE(steps.allStartedWithin());
  Countdown ran(kBodies);
  std::vector<task<void>> bodies;
  for (std::size_t i = 0; i < kBodies; ++i) {
    bodies.push_back(create_task([&ran] { ran.countDown(); }));
  }
  EXPECT_TRUE(ran.reachesZeroWithin()) << "bodies found no thread while continuations blocked";
  for (const auto& body : bodies) EXPECT_TRUE(endsWithin(body));
}

class IdleGroup : public testing::TestWithParam<std::size_t> {};

// Bodies of the pool's own group block, as many as the case says, more than the group may run
// at once: the body of another, idle group still starts while they are held, without waiting
// for any of them to end.
TEST_P(IdleGroup, StartsItsBodyWhileAnotherGroupHoldsBlockedBodies) {
  const std::size_t blocked = GetParam();
  HeldBodies holders(blocked, std::min(blocked, poolStats().maxBodies));

  const scheduling_group group;
  const auto started = std::make_shared<std::promise<Clock::time_point>>();
  std::future<Clock::time_point> startedAt = started->get_future();
  const Clock::time_point submitted = Clock::now();
  task<void> body;
  {
    const scheduling_group::scope inGroup(group);
    body = create_task([started] { started->set_value(Clock::now()); });
  }
  ASSERT_EQ(startedAt.wait_for(kDeadline), std::future_status::ready)
      << "the idle group's body waited behind the blocked ones";
  const auto latency =
      std::chrono::duration_cast<std::chrono::microseconds>(startedAt.get() - submitted);
  RecordProperty("startLatencyUs", std::to_string(latency.count()));
  std::cout << "[ figures  ] " << blocked << " blocked bodies elsewhere: the idle group's body "
            << "started after " << latency.count() << " us\n";
  EXPECT_TRUE(endsWithin(body));
}

INSTANTIATE_TEST_SUITE_P(BlockedBodies, IdleGroup, testing::Values(240, 1000),
                         [](const testing::TestParamInfo<std::size_t>& tested) {
                           return "Blocked" + std::to_string(tested.param);
                         });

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
    // std::thread, not std::jthread: libc++ 14 has no jthread.
    std::vector<std::thread> producers;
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
    for (std::thread& thread : producers) thread.join();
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
class Rendezvous final : public Concurrency::internal::WorkItem {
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
    Concurrency::internal::WorkItem* newest = nullptr;
    Concurrency::internal::WorkItem* oldest = nullptr;
    for (std::size_t i = 0; i < size; ++i) {
      auto* item = new Rendezvous(batch);
      item->nextWork = newest;
      newest = item;
      if (oldest == nullptr) oldest = item;
    }
    Concurrency::internal::scheduleBatch(newest, oldest, size);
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
              // The yield is the loop's side effect: without a token the loop never ends, and
              // the language lets a compiler assume that a loop without one does (clang's
              // optimiser then reads the token's flag through the null state).
              while (!is_task_cancellation_requested()) std::this_thread::yield();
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

// How the system refuses the pool's threads, in a child process whose user may create only so
// many (RLIMIT_NPROC).
enum class Refused { everyThread, allButOneCoreThread };

constexpr uid_t kUnprivileged = 65534;  // nobody
constexpr int kCannotLimit = 77;

// Threads of every process that belong to `uid`, which is what RLIMIT_NPROC counts.
[[nodiscard]] rlim_t threadsOf(uid_t uid) {
  rlim_t count = 0;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    // Processes only, not the links to this one (self, thread-self).
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code taskError;
    for (const auto& thread :
         std::filesystem::directory_iterator(process.path() / "task", taskError)) {
      std::ifstream status(thread.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        if (std::stoul(line.substr(4)) == uid) ++count;
        break;
      }
    }
  }
  return count;
}

[[noreturn]] void fail(int code, const char* what) {
  std::cerr << what << '\n';
  std::_Exit(code);
}

// The child's main. Drops to an unprivileged user first when it runs as root, for whom the
// limit does not count, then limits the user's threads: to none at all, or to what it has and
// two more, the monitor and one core thread, fewer than the pool asks for.
[[noreturn]] void useThePoolUnderAThreadLimit(Refused refused) {
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0)) {
    fail(kCannotLimit, "cannot drop to an unprivileged user");
  }
  // A sanitizer's runtime may start a thread of its own with the first thread a program makes:
  // one made and gone first leaves only the pool's threads to come.
  std::atomic<pid_t> primer{0};
  std::thread([&primer] { primer = gettid(); }).join();
  const std::filesystem::path primerTask = "/proc/self/task/" + std::to_string(primer.load());
  const auto deadline = Clock::now() + kDeadline;
  while (std::filesystem::exists(primerTask) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) fail(kCannotLimit, "cannot read the limit");
  const rlim_t unlimited = limit.rlim_max;
  limit.rlim_cur = refused == Refused::everyThread ? 0 : threadsOf(getuid()) + 2;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) fail(kCannotLimit, "cannot set the limit");

  if (refused == Refused::everyThread) {
    try {
      (void)create_task([] {});
      fail(2, "create_task did not throw without a thread");
    } catch (const std::system_error&) {
    }
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) fail(kCannotLimit, "cannot lift the limit");
    if (create_task([] { return 1; }).then([](int one) { return one + 1; }).get() != 2) {
      fail(3, "the pool did not run once threads could be made");
    }
    std::_Exit(0);
  }

  // One core thread, and no thread can be added: bodies that poll their tokens hold it in turn,
  // and each ends once cancelled, from this thread; the steps after them still run.
  constexpr std::size_t kBodies = 8;
  std::vector<cancellation_token_source> sources(kBodies);
  std::vector<task<int>> chains;
  for (const cancellation_token_source& source : sources) {
    chains.push_back(
        create_task(
            [] {
              while (!is_task_cancellation_requested()) std::this_thread::yield();
              cancel_current_task();
            },
            task_options(source.get_token()))
            .then([](task<void> ended) { return ended.wait() == task_status::canceled ? 1 : 0; }));
  }
  if (poolStats().coreThreads != 1) fail(4, "not one core thread");
  for (const cancellation_token_source& source : sources) source.cancel();
  for (const task<int>& chain : chains) {
    if (!endsWithin(chain) || chain.get() != 1) fail(5, "a polling body never ended");
  }
  if (poolStats().threads != 1) fail(6, "the pool has threads past the limit");
  std::_Exit(0);
}

class ThreadLimit : public testing::TestWithParam<Refused> {};

TEST_P(ThreadLimit, PoolRunsWithTheThreadsItCouldMakeOrTheCallThrows) {
  if (GetParam() == Refused::allButOneCoreThread && geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the child as a user whose thread count is known";
  }
  // A fresh child process, whose pool is created under the limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(useThePoolUnderAThreadLimit(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Refused, ThreadLimit,
                         testing::Values(Refused::everyThread, Refused::allButOneCoreThread),
                         [](const testing::TestParamInfo<Refused>& tested) {
                           return tested.param == Refused::everyThread ? "EveryThread"
                                                                       : "AllButOneCoreThread";
                         });

}  // namespace
