#include "threadmanager/concurrency/delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/task_outcome.h"
#include "support/timeout_race.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/task.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Concurrency::cancellation_token;
using Concurrency::cancellation_token_source;
using Concurrency::create_delayed_task;
using Concurrency::task;
using tasktest::Ended;
using tasktest::outcomeOf;

// Generous: the machine is shared and the sanitizers are slow. Only a fault comes near it.
constexpr auto kPatience = 20s;
// A delay that never elapses while a test runs.
constexpr auto kNever = std::chrono::hours(1);

// Polls `done` until it answers true; the moment just after it first did, or nothing once
// `patience` has passed. That moment is never earlier than the state became true.
template <class Done>
std::optional<Clock::time_point> pollUntil(Done done, Clock::duration patience = kPatience) {
  const auto giveUp = Clock::now() + patience;
  for (;;) {
    if (done()) return Clock::now();
    if (Clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

template <class T>
std::optional<Clock::time_point> endOf(const task<T>& t) {
  return pollUntil([&] { return t.is_done(); });
}

// --- create_delayed_task ------------------------------------------------------------------------

TEST(DelayedTask, CompletesOnlyOnceItsDelayHasElapsed) {
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    const auto start = Clock::now();
    const task<void> t = create_delayed_task(delay);
    const auto doneAt = endOf(t);
    ASSERT_TRUE(doneAt);
    EXPECT_GE(*doneAt, start + delay);
    EXPECT_EQ(outcomeOf(t).how, Ended::completed);
  }
}

// A cancel ends the delay at once, long before it would elapse; a token cancelled before the
// call gives a delay that has ended already.
TEST(DelayedTask, EndsCancelledAtOnceWhenItsTokenIsCancelled) {
  const cancellation_token_source source;
  const task<void> t = create_delayed_task(kNever, source.get_token());
  EXPECT_FALSE(t.is_done());
  source.cancel();
  ASSERT_TRUE(endOf(t));
  EXPECT_THROW(t.get(), Concurrency::task_canceled);

  const task<void> late = create_delayed_task(kNever, source.get_token());
  EXPECT_TRUE(late.is_done());
  EXPECT_EQ(outcomeOf(late).how, Ended::canceled);
}

// A cancel that comes after the delay has elapsed changes nothing.
TEST(DelayedTask, ALateCancelChangesNothing) {
  const cancellation_token_source source;
  const task<void> t = create_delayed_task(0ms, source.get_token());
  ASSERT_TRUE(endOf(t));
  source.cancel();
  EXPECT_EQ(outcomeOf(t).how, Ended::completed);
}

// The heap once it has stopped moving: the blocks live, looked at every 20 ms, the same five
// times in a row.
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

// Delays that their token cancels, and delays that elapse under a token that stays, leave
// nothing behind once their handles go: no timer, no listing with the token, no state. A first
// round grows what the library keeps for good (the token's registry, the timer service's
// lists).
TEST(DelayedTask, LeavesNothingBehindOnceCancelledOrElapsed) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kDelays = 200;
  constexpr std::int64_t kSlackBlocks = 16;  // a block kept per twelve delays exceeds it
  const cancellation_token_source stays;
  const auto round = [&stays] {
    const cancellation_token_source cancelled;
    std::vector<task<void>> delays;
    for (int i = 0; i < kDelays; ++i) {
      delays.push_back(create_delayed_task(kNever, cancelled.get_token()));
      delays.push_back(create_delayed_task(0ms, stays.get_token()));
    }
    cancelled.cancel();
    for (const task<void>& t : delays) ASSERT_TRUE(endOf(t));
  };
  round();
  const Concurrency::testing::Live before = settledLiveHeap();
  round();
  const auto held = [&] { return Concurrency::testing::liveHeap().blocks - before.blocks; };
  EXPECT_TRUE(pollUntil([&] { return held() <= kSlackBlocks; }))
      << held() << " blocks still held by " << 2 * kDelays << " delays that have ended";
}

// A delay cancelled while create_delayed_task is still making it, on the calling thread: the
// cancel comes at each allocation of the call in turn (its state, its listing with the token).
// The delay ends cancelled, and once its handle goes it leaves nothing behind. Each point is
// tried on many delays, so that what one delay would keep shows above the slack. The arming
// itself is the next test's.
TEST(DelayedTask, CancelledWhileItIsBeingArmedLeavesNothingBehind) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kDelays = 100;
  constexpr std::int64_t kSlackBlocks = 16;
  // Whether the nth allocation came in each call.
  const auto cancelAt = [](std::uint64_t nth) {
    for (int i = 0; i < kDelays; ++i) {
      const cancellation_token_source source;
      task<void> delay;
      {
        const Concurrency::testing::HookAtNthAllocation cancelling(
            nth,
            [](void* context) { static_cast<const cancellation_token_source*>(context)->cancel(); },
            const_cast<cancellation_token_source*>(&source));
        delay = create_delayed_task(kNever, source.get_token());
        if (!cancelling.ran()) return false;
      }
      EXPECT_EQ(outcomeOf(delay).how, Ended::canceled) << "allocation " << nth;
    }
    return true;
  };
  static_cast<void>(cancelAt(1));  // grows what the library keeps for good
  std::uint64_t nth = 1;
  for (;; ++nth) {
    ASSERT_LT(nth, 100U);
    const Concurrency::testing::Live before = settledLiveHeap();
    if (!cancelAt(nth)) break;
    const auto held = [&] { return Concurrency::testing::liveHeap().blocks - before.blocks; };
    EXPECT_TRUE(pollUntil([&] { return held() <= kSlackBlocks; }))
        << held() << " blocks still held by " << kDelays << " delays cancelled at allocation "
        << nth;
  }
  EXPECT_GT(nth, 2U) << "the call allocated too little to be cancelled while arming";
}

// A delay cancelled inside the timer service's arming of it: far delays, each under a token of
// its own, are armed until the service's heap of far timers must grow for one, an allocation
// of that arming, where the hook cancels the delay's token. Its cleanup, claimed before the
// arming returned, is scheduled once it has, so that once the handles go the delays cancelled
// so (one per growth of the heap) leave nothing behind either.
TEST(DelayedTask, CancelledInsideItsArmingLeavesNothingBehind) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kDelays = std::size_t{1} << 16;
  constexpr std::int64_t kSlackBlocks = 16;
  // The allocations of one call, under a token of its own: the delay's state, the token's
  // registry of waiters, then, only when the heap must grow, the arming's.
  constexpr std::uint64_t kArming = 3;
  static_cast<void>(create_delayed_task(kNever, cancellation_token_source().get_token()));
  const Concurrency::testing::Live before = settledLiveHeap();
  std::vector<cancellation_token_source> sources(kDelays);
  std::vector<task<void>> delays;
  delays.reserve(kDelays);
  std::size_t cancelledInside = 0;
  for (const cancellation_token_source& source : sources) {
    const Concurrency::testing::HookAtNthAllocation cancelling(
        kArming,
        [](void* context) { static_cast<const cancellation_token_source*>(context)->cancel(); },
        const_cast<cancellation_token_source*>(&source));
    delays.push_back(create_delayed_task(kNever, source.get_token()));  // reserved
    if (cancelling.ran()) {
      ++cancelledInside;
      EXPECT_EQ(outcomeOf(delays.back()).how, Ended::canceled);
    }
  }
  ASSERT_GE(cancelledInside, 5U) << "the heap of far timers grew too seldom";
  for (const cancellation_token_source& source : sources) source.cancel();
  delays.clear();
  sources.clear();
  const auto held = [&] { return Concurrency::testing::liveHeap().blocks - before.blocks; };
  EXPECT_TRUE(pollUntil([&] { return held() <= kSlackBlocks; }))
      << held() << " blocks still held once " << cancelledInside
      << " delays were cancelled inside their arming";
}

TEST(DelayedTask, RefusesADelayOutsideWhatItsTimerTakes) {
  EXPECT_THROW(static_cast<void>(create_delayed_task(-1ms)), std::out_of_range);
  EXPECT_THROW(static_cast<void>(create_delayed_task(std::chrono::milliseconds(
                   std::int64_t{std::numeric_limits<unsigned int>::max()} + 1))),
               std::out_of_range);
}

// A coroutine waits for a delay without a thread and goes on once it has elapsed.
TEST(DelayedTask, ACoroutineAwaitsItAndGoesOnOnceItHasElapsed) {
  constexpr auto kDelay = 200ms;
  const auto start = Clock::now();
  std::atomic<bool> resumed{false};
  const task<void> t = [](std::chrono::milliseconds delay, std::atomic<bool>& after) -> task<void> {
    co_await create_delayed_task(delay);
    after = true;
  }(kDelay, resumed);
  const auto doneAt = endOf(t);
  ASSERT_TRUE(doneAt);
  EXPECT_GE(*doneAt, start + kDelay);
  EXPECT_EQ(outcomeOf(t).how, Ended::completed);
  EXPECT_TRUE(resumed);
}

// Cancelling the token a coroutine runs under resumes it at once from an await of a delay that
// would last an hour, with task_canceled; the delay, tied to the same token, ends cancelled too.
TEST(DelayedTask, ACancelResumesACoroutineThatAwaitsIt) {
  const cancellation_token_source source;
  std::atomic<bool> sawCanceled{false};
  std::atomic<bool> awaiting{false};
  task<void> delay;
  const task<void> t = [](cancellation_token token, std::atomic<bool>& waiting,
                          std::atomic<bool>& saw, task<void>& awaited) -> task<void> {
    awaited = create_delayed_task(kNever, token);
    waiting = true;
    try {
      co_await awaited;
    } catch (const Concurrency::task_canceled&) {
      saw = true;
      throw;
    }
  }(source.get_token(), awaiting, sawCanceled, delay);
  ASSERT_TRUE(pollUntil([&] { return awaiting.load(); }));
  source.cancel();
  ASSERT_TRUE(endOf(t));
  EXPECT_EQ(outcomeOf(t).how, Ended::canceled);
  EXPECT_TRUE(sawCanceled);
  ASSERT_TRUE(endOf(delay));
  EXPECT_EQ(outcomeOf(delay).how, Ended::canceled);
}

// --- create_task_with_timeout and cancel_on_timeout
// ------------------------------------------------

class TaskWithTimeout : public testing::TestWithParam<timeoutrace::Case> {};

TEST_P(TaskWithTimeout, EndsTheWayItsBodyEndsAndNotBeforeTheTimeoutUnlessItReturned) {
  const timeoutrace::Case& c = GetParam();
  constexpr auto kTimeout = 500ms;
  const cancellation_token_source source;
  const auto start = Clock::now();
  const task<void> t = Concurrency::create_task_with_timeout(c.body, kTimeout, source);
  const auto doneAt = endOf(t);
  ASSERT_TRUE(doneAt);
  if (c.endsBeforeTheTimeout) {
    EXPECT_LT(*doneAt, start + kTimeout);
  } else {
    EXPECT_GE(*doneAt, start + kTimeout) << "ended before its timeout";
  }
  if (!c.sourceCancelled) {
    std::this_thread::sleep_until(start + kTimeout + timeoutrace::kUncancelledMargin);
  }
  EXPECT_EQ(source.get_token().is_canceled(), c.sourceCancelled);
  EXPECT_EQ(outcomeOf(t).how, c.ends);
}

INSTANTIATE_TEST_SUITE_P(Bodies, TaskWithTimeout, testing::ValuesIn(timeoutrace::kCases),
                         timeoutrace::nameOf);

// A body whose source is cancelled before it starts never runs, and its task still waits for
// the timeout.
TEST(TaskWithTimeout, ABodyCancelledBeforeItStartsNeverRuns) {
  constexpr auto kTimeout = 300ms;
  const cancellation_token_source source;
  source.cancel();
  std::atomic<bool> ran{false};
  const auto start = Clock::now();
  const task<void> t =
      Concurrency::create_task_with_timeout([&ran] { ran = true; }, kTimeout, source);
  const auto doneAt = endOf(t);
  ASSERT_TRUE(doneAt);
  EXPECT_GE(*doneAt, start + kTimeout);
  EXPECT_EQ(outcomeOf(t).how, Ended::canceled);
  EXPECT_FALSE(ran);
}

TEST(TaskWithTimeout, RefusesAnEmptyBodyAnEmptyTaskAndABadTimeout) {
  const cancellation_token_source source;
  EXPECT_THROW(static_cast<void>(Concurrency::create_task_with_timeout(
                   static_cast<void (*)()>(nullptr), 1s, source)),
               std::invalid_argument);
  EXPECT_THROW(static_cast<void>(Concurrency::cancel_on_timeout(task<void>(), 1s, source)),
               Concurrency::invalid_operation);
  std::atomic<bool> ran{false};
  EXPECT_THROW(static_cast<void>(
                   Concurrency::create_task_with_timeout([&ran] { ran = true; }, -1ms, source)),
               std::out_of_range);
  EXPECT_FALSE(ran) << "a call that threw started its body";
}

// The timeout of a task made elsewhere: a zero timeout cancels the source of work still pending,
// and the task returned then ends once the work ends, as the work ends.
TEST(CancelOnTimeout, CancelsTheSourceOfWorkStillPendingAndEndsWithIt) {
  const Concurrency::task_completion_event<void> workEnd;
  const cancellation_token_source source;
  const task<void> guarded = Concurrency::cancel_on_timeout(task<void>(workEnd), 0ms, source);
  ASSERT_TRUE(pollUntil([&] { return source.get_token().is_canceled(); }));
  EXPECT_FALSE(guarded.is_done());
  workEnd.set();
  ASSERT_TRUE(endOf(guarded));
  EXPECT_EQ(outcomeOf(guarded).how, Ended::completed);
}

}  // namespace
