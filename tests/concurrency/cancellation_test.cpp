#include "threadmanager/concurrency/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/waiting.h"
#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/task.h"

namespace {

using namespace std::chrono_literals;
using Concurrency::cancel_current_task;
using Concurrency::cancellation_callback;
using Concurrency::cancellation_token;
using Concurrency::cancellation_token_registration;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::get_current_task_token;
using Concurrency::is_task_cancellation_requested;
using Concurrency::task;
using Concurrency::task_canceled;
using Concurrency::task_options;
using Concurrency::task_status;

using waiting::kDeadline;

// Equality means sharing one state, whether the source was copied or assigned, and a cancel
// through one handle shows through the others. The unrelated source checks the opposite: it
// compares unequal and stays uncancelled.
TEST(CancellationTokenSource, CopiesAndTokensShareOneState) {
  const cancellation_token_source source;
  const cancellation_token_source copy = source;
  // Starts with a state of its own, so the assignment below has to replace that state and not
  // merely fill an empty handle.
  cancellation_token_source assigned;
  assigned = source;
  const cancellation_token token = source.get_token();
  const cancellation_token_source other;

  EXPECT_TRUE(copy == source);
  EXPECT_TRUE(assigned == source);
  EXPECT_TRUE(token == copy.get_token());
  EXPECT_FALSE(other == source);
  EXPECT_TRUE(token.is_cancelable());
  EXPECT_FALSE(token.is_canceled());

  copy.cancel();

  EXPECT_TRUE(token.is_canceled());
  EXPECT_TRUE(source.get_token().is_canceled());
  EXPECT_TRUE(assigned.get_token().is_canceled());
  EXPECT_FALSE(other.get_token().is_canceled());
}

TEST(CancellationTokenSource, CancelIsIdempotent) {
  const cancellation_token_source source;
  source.cancel();
  source.cancel();
  EXPECT_TRUE(source.get_token().is_canceled());
}

TEST(CancellationTokenSource, StateOutlivesTheSourceThroughItsTokens) {
  // Begins as the none token so that it can be declared outside the block; by the time it is read,
  // the source that set the flag has been destroyed.
  cancellation_token token = cancellation_token::none();
  {
    const cancellation_token_source source;
    token = source.get_token();
    source.cancel();
  }
  EXPECT_TRUE(token.is_canceled());
}

// Two none tokens compare equal, and neither can be cancelled, while a token of a fresh source
// differs from them even though it is not cancelled either.
TEST(CancellationToken, NoneIsNeverCancelled) {
  const cancellation_token none = cancellation_token::none();
  EXPECT_FALSE(none.is_cancelable());
  EXPECT_FALSE(none.is_canceled());
  EXPECT_TRUE(none == cancellation_token::none());
  EXPECT_FALSE(none == cancellation_token_source().get_token());
}

// A cancelled source elsewhere has no effect on the query: it looks at the task running on the
// calling thread, and here there is none.
TEST(IsTaskCancellationRequested, IsFalseOutsideAnyTask) {
  const cancellation_token_source source;
  source.cancel();
  EXPECT_FALSE(is_task_cancellation_requested());
}

TEST(IsTaskCancellationRequested, IsFalseInATaskWithoutToken) {
  EXPECT_FALSE(create_task([] { return is_task_cancellation_requested(); }).get());
}

// The body reads the query before and after the test thread cancels its token; the step after it
// has no token and must not see the body's token any more, though it runs on a pool thread that
// just ran the body.
TEST(IsTaskCancellationRequested, TurnsTrueInsideTheTaskOnceItsTokenIsCancelled) {
  const cancellation_token_source source;
  std::promise<void> started;
  std::promise<void> cancelled;
  auto body = create_task(
      [&started, proceed = cancelled.get_future()] {
        // Read before started is set. The test thread cancels only after that signal, so this
        // value is false without depending on timing.
        const bool before = is_task_cancellation_requested();
        started.set_value();
        // Holds the body until the cancel has happened. Without it the second query could run
        // first and return false.
        proceed.wait();
        return std::pair{before, is_task_cancellation_requested()};
      },
      task_options(source.get_token()));
  // Attached without a token of its own, and it takes the body's value, so it runs even though the
  // body's source is cancelled by then.
  auto after =
      body.then([](const std::pair<bool, bool>&) { return is_task_cancellation_requested(); });

  started.get_future().wait();
  source.cancel();
  // Must follow the cancel: it lets the body go on to its second query.
  cancelled.set_value();

  // The get returns the pair although the token is cancelled: cancelling sets a flag, and a body
  // that is already running and returns normally still delivers its result.
  const auto [before, inside] = body.get();
  EXPECT_FALSE(before);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(after.get());
  EXPECT_FALSE(is_task_cancellation_requested());
}

// Here the token belongs to the continuation and the task before it has none, so a true answer can
// only come from the step's own options.
TEST(IsTaskCancellationRequested, FollowsAContinuationsOwnToken) {
  const cancellation_token_source source;
  std::promise<void> started;
  std::promise<void> cancelled;
  auto step = create_task([] {}).then(
      [&started, proceed = cancelled.get_future()] {
        const bool before = is_task_cancellation_requested();
        started.set_value();
        proceed.wait();
        return std::pair{before, is_task_cancellation_requested()};
      },
      task_options(source.get_token()));

  started.get_future().wait();
  source.cancel();
  cancelled.set_value();

  const auto [before, inside] = step.get();
  EXPECT_FALSE(before);
  EXPECT_TRUE(inside);
}

// The cancel needs no token: cancel_current_task ends the body by throwing task_canceled. Waiting
// reports the status, while get throws. The step after it takes no task argument, so it is
// cancelled without running.
TEST(CancelCurrentTask, EndsTheRunningTaskCancelled) {
  bool stepRan = false;
  auto body = create_task([] { cancel_current_task(); });
  auto step = body.then([&stepRan] { stepRan = true; });

  EXPECT_EQ(body.wait(), task_status::canceled);
  EXPECT_THROW(body.get(), task_canceled);
  EXPECT_EQ(step.wait(), task_status::canceled);
  // A plain bool is enough, as it is read after the step's wait has returned.
  EXPECT_FALSE(stepRan);
}

TEST(CancelCurrentTask, EndsAContinuationCancelledEvenWithoutToken) {
  // The return type is spelled out because the body has no return statement; it would otherwise be
  // deduced as void.
  auto step = create_task([] { return 1; }).then([](int) -> int { cancel_current_task(); });
  EXPECT_EQ(step.wait(), task_status::canceled);
}

TEST(CancelCurrentTask, OutsideATaskThrowsToTheCaller) {
  EXPECT_THROW(cancel_current_task(), task_canceled);
}

TEST(RegisterCallback, RunsOnceOnTheCancellingThreadAfterTheFlagIsSet) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  // These three are plain variables: the callback writes them on the cancelling thread, and the
  // join below comes before they are read.
  int runs = 0;
  bool sawFlag = false;
  std::thread::id ranOn;
  const cancellation_token_registration registration = token.register_callback([&] {
    ++runs;
    sawFlag = token.is_canceled();
    ranOn = std::this_thread::get_id();
  });
  // A default-constructed registration stands for nothing registered, so a callback that is really
  // waiting must compare unequal to it.
  EXPECT_FALSE(registration == cancellation_token_registration());
  EXPECT_EQ(runs, 0);

  std::thread([&source] {
    source.cancel();
    source.cancel();
  }).join();
  // The third cancel, now from a different thread than the first two, must not run the callback
  // again.
  source.cancel();

  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sawFlag);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  token.deregister_callback(registration);  // after it ran: changes nothing
  EXPECT_EQ(runs, 1);
}

TEST(RegisterCallback, CallbacksRunOldestFirstAndAFailingOneDoesNotStopTheOthers) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    (void)token.register_callback([&order, i] {
      // Recorded before the throw, so the failing callback appears in the list as well: 0, then 1
      // which throws, then 2.
      order.push_back(i);
      if (i == 1) throw std::runtime_error("dropped");
    });
  }
  // The exception of callback 1 does not come out of this call; had it done so, the test would
  // fail here.
  source.cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The second callback destroys the last source of the state, whose cancel is running it; no
// token is left either. The callbacks after it still run, and the cancel touches nothing freed
// (under the sanitizers, a use after free is caught wherever it is).
TEST(RegisterCallback, ACallbackMayDestroyTheLastSourceWhoseCancelRunsIt) {
  auto source = std::make_unique<cancellation_token_source>();
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    (void)source->get_token().register_callback([&order, &source, i] {
      order.push_back(i);
      if (i == 1) source.reset();
    });
  }
  const cancellation_token_source* const cancelling = source.get();
  cancelling->cancel();
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RegisterCallback, AfterTheCancelRunsAtOnceOnTheCallingThread) {
  const cancellation_token_source source;
  source.cancel();
  int runs = 0;
  // On a cancelled token the callback runs inside register_callback. Nothing remains to be taken
  // out later, so the empty registration comes back, and deregistering that is accepted.
  const cancellation_token_registration registration =
      source.get_token().register_callback([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(registration == cancellation_token_registration());
  source.get_token().deregister_callback(registration);
  source.cancel();
  EXPECT_EQ(runs, 1);
  // An exception reaches the caller when the callback runs inside register_callback, unlike one
  // thrown while a cancel is running the callbacks.
  EXPECT_THROW((void)source.get_token().register_callback([] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(RegisterCallback, OnTheNoneTokenNeverRuns) {
  const cancellation_token none = cancellation_token::none();
  const cancellation_token_registration registration = none.register_callback([] { FAIL(); });
  EXPECT_TRUE(registration == cancellation_token_registration());
  // The none token accepts the empty registration, which is what it handed out; it refuses one
  // that came from a real token.
  none.deregister_callback(registration);
}

TEST(RegisterCallback, RefusesAnEmptyCallable) {
  const cancellation_token token = cancellation_token_source().get_token();
  EXPECT_THROW((void)token.register_callback(std::function<void()>()), std::invalid_argument);
  // A null function pointer is a different callable type from an empty std::function, and must be
  // refused in the same way at registration, not when the cancel comes to call it.
  void (*const nullFunction)() = nullptr;
  EXPECT_THROW((void)token.register_callback(nullFunction), std::invalid_argument);
}

TEST(DeregisterCallback, BeforeTheCancelKeepsTheCallbackFromRunningAndReleasesIt) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  // Its use count shows which callables are still alive: 1 for this pointer plus 1 for each
  // registered lambda, so 3 after both registrations.
  auto captured = std::make_shared<int>(0);
  const cancellation_token_registration registration =
      token.register_callback([captured] { ++*captured; });
  const cancellation_token_registration other = token.register_callback([captured] {});
  EXPECT_EQ(captured.use_count(), 3);

  token.deregister_callback(registration);
  // Deregistering twice is allowed and changes nothing; the count below must be 2, not 1.
  token.deregister_callback(registration);
  EXPECT_EQ(captured.use_count(), 2) << "the deregistered callable was kept";
  source.cancel();

  // Still 0, since the one callback that increments it was deregistered before the cancel. The
  // other lambda holds a copy without touching it.
  EXPECT_EQ(*captured, 0);
  EXPECT_EQ(captured.use_count(), 1) << "the callable that ran was kept";
  (void)other;
}

// A registration is bound to the state it was made on. Passing it to a token of another state, or
// to the none token, throws std::invalid_argument and is not silently ignored.
TEST(DeregisterCallback, OfAnotherTokensRegistrationIsRefused) {
  const cancellation_token_source source;
  const cancellation_token_registration registration = source.get_token().register_callback([] {});
  EXPECT_THROW(cancellation_token_source().get_token().deregister_callback(registration),
               std::invalid_argument);
  EXPECT_THROW(cancellation_token::none().deregister_callback(registration), std::invalid_argument);
}

// The callback deregisters itself, which must return while it is still running, and then
// registers another one, which must run at once: the cancel holds no lock of ours meanwhile.
TEST(DeregisterCallback, FromInsideTheCallbackReturns) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  // Optional because the registration exists only once register_callback has returned. The
  // callback may dereference it, as the cancel that runs the callback comes after this assignment.
  std::optional<cancellation_token_registration> self;
  bool returned = false;
  bool nestedRan = false;
  self = token.register_callback([&] {
    token.deregister_callback(*self);
    returned = true;
    (void)token.register_callback([&nestedRan] { nestedRan = true; });
    // A cancel from within the running cancel finds the flag already set and must return without
    // waiting for the callback that is calling it.
    source.cancel();
  });
  source.cancel();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(nestedRan);
}

// Another thread deregisters while the callback runs: it returns only once the callback has
// returned and its callable has been destroyed.
TEST(DeregisterCallback, FromAnotherThreadWaitsForTheRunningCallback) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set as the callback's last act, so a deregister that returned too early would see it false.
  std::atomic<bool> finished{false};
  auto captured = std::make_shared<int>(0);
  const cancellation_token_registration registration =
      token.register_callback([&, released, captured] {
        started.set_value();
        (void)released.wait_for(kDeadline);
        finished = true;
      });
  // The callable now owns the last strong reference once the test drops its own, so the weak
  // pointer expires exactly when the callable is destroyed.
  const std::weak_ptr<int> capturedWatch = captured;
  captured.reset();
  std::thread canceller([&source] { source.cancel(); });
  // The callback must be running before the other thread deregisters; otherwise the deregister
  // could simply take it out and have nothing to wait for.
  started.get_future().wait();

  std::promise<void> deregistering;
  std::future<bool> deregistered = std::async(std::launch::async, [&] {
    // Signalled just before the call, so the 50ms below are not used up by the thread starting.
    deregistering.set_value();
    token.deregister_callback(registration);
    // Evaluated right after the deregister returns, on the same thread, so it captures what was
    // already finished at that moment.
    return finished.load() && capturedWatch.expired();
  });
  deregistering.get_future().wait();
  // The direction of this wait cannot fail a sound build: only an early return ends it.
  EXPECT_EQ(deregistered.wait_for(50ms), std::future_status::timeout);
  // Must come before the get: the deregistering thread waits for the callback, and the callback
  // waits for this.
  release.set_value();
  EXPECT_TRUE(deregistered.get())
      << "deregister returned before the callback and its callable ended";
  canceller.join();
}

// Threads register and deregister while two others cancel, once the first thread is half way.
// Each callback runs at most once, and never after its deregistration has returned; every
// callback not deregistered runs.
TEST(DeregisterCallback, RacingWithTheCancelNeverLosesOrRepeatsACallback) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  for (int round = 0; round < 5; ++round) {
    const cancellation_token_source source;
    const cancellation_token token = source.get_token();
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<std::atomic<bool>> deregistered(kThreads * kPerThread);
    std::vector<std::atomic<bool>> kept(kThreads * kPerThread);
    std::atomic<int> late{0};
    std::promise<void> go;
    // Holds the registering threads until all of them exist, so that they overlap.
    std::shared_future<void> start = go.get_future().share();
    std::promise<void> halfWay;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.wait();
        // Each thread has its own range of numbers: thread 0 takes 0 to 199, thread 1 takes 200 to
        // 399, up to 799. No two threads share a slot.
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          const auto n = static_cast<std::size_t>(i);
          const cancellation_token_registration registration = token.register_callback([&, n] {
            ++runs[n];
            // The flag is set only after the deregister returned, so seeing it here means the
            // callback started or was still running after that point.
            if (deregistered[n]) ++late;
          });
          if (i % 2 == 0) {
            token.deregister_callback(registration);
            deregistered[n] = true;
          } else {
            kept[n] = true;
          }
          // True for number 100 alone, which lies in thread 0's range, so the promise is set once;
          // a second set_value would throw.
          if (i == kPerThread / 2) halfWay.set_value();
        }
      });
    }
    std::shared_future<void> half = halfWay.get_future().share();
    for (int canceller = 0; canceller < 2; ++canceller) {
      threads.emplace_back([&source, half] {
        half.wait();
        source.cancel();
      });
    }
    go.set_value();
    // Joins both cancellers too, so the callbacks they were still running have finished before the
    // counters are checked.
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(late, 0) << "a callback ran after its deregistration returned";
    for (std::size_t n = 0; n < runs.size(); ++n) {
      ASSERT_LE(runs[n], 1) << "callback " << n;
      if (kept[n]) {
        ASSERT_EQ(runs[n], 1) << "callback " << n << " was lost";
      }
    }
  }
}

// The cancel of the timer thread returns before any callback has run, and the callbacks then
// run on a pool thread: a callback that waits for that return would otherwise wait for itself.
TEST(CancelFromTimerThread, SetsTheFlagAndLeavesTheCallbacksToAPoolThread) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  std::promise<void> returned;
  std::shared_future<void> returnedFuture = returned.get_future().share();
  std::promise<std::pair<std::thread::id, bool>> ran;
  (void)token.register_callback([&, returnedFuture] {
    // If the callbacks ran inside the cancel, the promise could not be set in the meantime; this
    // wait would then time out and give false instead of hanging.
    const bool sawReturn = returnedFuture.wait_for(kDeadline) == std::future_status::ready;
    ran.set_value({std::this_thread::get_id(), sawReturn});
  });

  // True reports that this call was the one that cancelled the state; the second call below finds
  // it cancelled and returns false.
  EXPECT_TRUE(Concurrency::internal::cancelFromTimerThread(
      Concurrency::internal::CancelAccess::state(source)));
  // Checked before the promise is set: the flag must be visible as soon as the call returns, while
  // the callback may still be waiting.
  EXPECT_TRUE(token.is_canceled());
  returned.set_value();
  EXPECT_FALSE(Concurrency::internal::cancelFromTimerThread(
      *Concurrency::internal::CancelAccess::state(token)));

  std::future<std::pair<std::thread::id, bool>> answer = ran.get_future();
  ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
  const auto [thread, sawReturn] = answer.get();
  EXPECT_TRUE(sawReturn);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(GetCurrentTaskToken, IsNoneOutsideAnyTaskAndInATaskWithoutToken) {
  EXPECT_FALSE(get_current_task_token().is_cancelable());
  EXPECT_FALSE(create_task([] { return get_current_task_token().is_cancelable(); }).get());
}

// Compares the tokens themselves, so what a task sees is the very state given in its options. It
// is checked for a first body and for a continuation.
TEST(GetCurrentTaskToken, IsTheTokenOfTheRunningBodyOrStep) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  const task<cancellation_token> body =
      create_task([] { return get_current_task_token(); }, task_options(token));
  const task<cancellation_token> step =
      create_task([] {}).then([] { return get_current_task_token(); }, task_options(token));
  EXPECT_TRUE(body.get() == token);
  EXPECT_TRUE(step.get() == token);
}

// The use it is for: a task's sub-task created with the task's token ends when the task's
// source is cancelled, and a callback on that token wakes a blocking wait inside it.
TEST(GetCurrentTaskToken, CarriesTheCancellationToTheSubTasksOfATask) {
  const cancellation_token_source source;
  std::promise<void> subTaskStarted;
  std::promise<void> cancelled;
  std::shared_future<void> cancelledFuture = cancelled.get_future().share();
  std::promise<task<bool>> subTaskMade;
  const task<bool> outer = create_task(
      [&] {
        // Created inside the outer body because get_current_task_token answers for the running
        // task: here that is the outer token, which the sub-task then takes as its own.
        subTaskMade.set_value(create_task(
            [&subTaskStarted, cancelledFuture] {
              subTaskStarted.set_value();
              (void)cancelledFuture.wait_for(kDeadline);
              return is_task_cancellation_requested();
            },
            task_options(get_current_task_token())));
        // A blocking wait that only the token's callback ends.
        std::promise<void> woken;
        const cancellation_token token = get_current_task_token();
        // The test does not wait for this registration before it cancels. If the cancel came
        // first, the callback runs right here, so the promise is set in either order.
        const cancellation_token_registration registration =
            token.register_callback([&woken] { woken.set_value(); });
        const bool wokenInTime =
            woken.get_future().wait_for(kDeadline) == std::future_status::ready;
        // Needed before woken goes out of scope: the deregister waits for a callback still running
        // on the cancelling thread, which uses that promise by reference.
        token.deregister_callback(registration);
        return wokenInTime;
      },
      task_options(source.get_token()));
  const task<bool> subTask = subTaskMade.get_future().get();
  // Without this wait the cancel could come before the sub-task has started; it would then be
  // cancelled without running, and its get would throw.
  subTaskStarted.get_future().wait();
  source.cancel();
  // Follows the cancel, so the sub-task's query comes after the flag was set.
  cancelled.set_value();

  EXPECT_TRUE(subTask.get()) << "the sub-task never saw the cancellation";
  EXPECT_TRUE(outer.get()) << "the callback never woke the wait";
  // A sub-task made with the token once it is cancelled never runs.
  const task<void> late = create_task([] {}, task_options(source.get_token()));
  EXPECT_EQ(late.wait(), task_status::canceled);
}

// Counts how often it is told.
class CountingWaiter final : public Concurrency::internal::CancelWaiter {
 public:
  // A plain int suffices, because source.cancel() tells the waiters on the calling thread before
  // it returns.
  void tokenCanceled() noexcept override { ++told; }
  int told = 0;
};

// The first cancel tells each waiter still in the list once, and none that was taken out; a
// waiter cannot be added to a cancelled state, nor taken out once the cancel has taken it.
TEST(CancelWaiters, TheFirstCancelTellsEachWaiterStillInTheListOnce) {
  using Concurrency::internal::addWaiter;
  using Concurrency::internal::removeWaiter;
  const cancellation_token_source source;
  Concurrency::internal::CancelState& state = Concurrency::internal::CancelAccess::state(source);
  // The waiters are added by reference and live on this stack, so the test keeps them alive
  // through the cancel.
  CountingWaiter kept[3];
  CountingWaiter removed[2];
  // Two neighbours taken out one after the other, so that the second one's links are the ones
  // the first one's removal mended.
  ASSERT_TRUE(addWaiter(state, kept[0]));
  ASSERT_TRUE(addWaiter(state, removed[0]));
  ASSERT_TRUE(addWaiter(state, removed[1]));
  ASSERT_TRUE(addWaiter(state, kept[1]));
  ASSERT_TRUE(addWaiter(state, kept[2]));
  EXPECT_TRUE(removeWaiter(state, removed[1]));
  EXPECT_TRUE(removeWaiter(state, removed[0]));
  // Removing a waiter that is no longer in the list returns false and leaves the list usable: the
  // three kept ones are still told below.
  EXPECT_FALSE(removeWaiter(state, removed[0]));

  source.cancel();
  source.cancel();

  for (const CountingWaiter& waiter : kept) EXPECT_EQ(waiter.told, 1);
  for (const CountingWaiter& waiter : removed) EXPECT_EQ(waiter.told, 0);
  // False tells the caller that the cancel got there first, so the waiter has been or will be told
  // and must not be treated as withdrawn.
  EXPECT_FALSE(removeWaiter(state, kept[1]));
  CountingWaiter late;
  // A refused waiter is not told either: the caller has to act on the false result itself.
  EXPECT_FALSE(addWaiter(state, late));
  EXPECT_EQ(late.told, 0);
}

// Tells its thread, once cancelFromTimerThread() has returned.
class ThreadWaiter final : public Concurrency::internal::CancelWaiter {
 public:
  explicit ThreadWaiter(std::shared_future<void> returned) : returned_(std::move(returned)) {}
  void tokenCanceled() noexcept override {
    const bool sawReturn = returned_.wait_for(kDeadline) == std::future_status::ready;
    // May happen once at most: a second set_value would throw, and out of a noexcept function that
    // ends the program.
    told.set_value({std::this_thread::get_id(), sawReturn});
  }
  std::promise<std::pair<std::thread::id, bool>> told;

 private:
  std::shared_future<void> returned_;
};

// A waiter is told, as a callback runs, on a pool thread after the timer thread's cancel has
// returned, and before the callbacks, which may block: the first callback here waits until the
// waiter has been told.
TEST(CancelWaiters, OfTheTimerThreadsCancelAreToldOnAPoolThreadBeforeTheCallbacks) {
  const cancellation_token_source source;
  const cancellation_token token = source.get_token();
  std::promise<void> returned;
  ThreadWaiter waiter(returned.get_future().share());
  std::future<std::pair<std::thread::id, bool>> told = waiter.told.get_future();
  std::promise<bool> callbackSawWaiterTold;
  (void)token.register_callback([&] {
    // Were the callbacks run before the waiters on the same thread, this wait would time out and
    // report false.
    callbackSawWaiterTold.set_value(told.wait_for(kDeadline) == std::future_status::ready);
  });
  ASSERT_TRUE(
      Concurrency::internal::addWaiter(Concurrency::internal::CancelAccess::state(source), waiter));

  EXPECT_TRUE(Concurrency::internal::cancelFromTimerThread(
      Concurrency::internal::CancelAccess::state(source)));
  // Lets the waiter finish; the chain is then this promise, the waiter's answer, and the callback
  // that waits for that answer.
  returned.set_value();

  // Longer than the callback waits, so that it has given its answer before this test ends.
  std::future<bool> callbackSaw = callbackSawWaiterTold.get_future();
  ASSERT_EQ(callbackSaw.wait_for(2 * kDeadline), std::future_status::ready);
  // After this the callback is done with the told future, which it uses by reference, so the test
  // thread can wait on it and take its value.
  EXPECT_TRUE(callbackSaw.get());
  ASSERT_EQ(told.wait_for(kDeadline), std::future_status::ready);
  const auto [thread, sawReturn] = told.get();
  EXPECT_TRUE(sawReturn);
  EXPECT_NE(thread, std::this_thread::get_id());
}

// Which of a linked source's two tokens is cancelled; the other stays as it was.
struct LinkCase {
  const char* name;
  bool cancelFirst;
};

class LinkedSource : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkedSource, IsCancelledWhenAnyOfItsTokensIsAndCancelsNoneOfThem) {
  const cancellation_token_source first;
  const cancellation_token_source second;
  const cancellation_token_source linked = cancellation_token_source::create_linked_source(
      first.get_token(), cancellation_token::none(), second.get_token());
  std::atomic<int> ran{0};
  (void)linked.get_token().register_callback([&ran] { ++ran; });
  EXPECT_FALSE(linked.get_token().is_canceled());

  (GetParam().cancelFirst ? first : second).cancel();

  EXPECT_TRUE(linked.get_token().is_canceled());
  EXPECT_EQ(ran.load(), 1) << "the linked source's callbacks run inside the token's cancel";
  EXPECT_NE(first.get_token().is_canceled(), second.get_token().is_canceled());
  (GetParam().cancelFirst ? second : first).cancel();
  EXPECT_EQ(ran.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(EitherToken, LinkedSource,
                         testing::Values(LinkCase{"first", true}, LinkCase{"second", false}),
                         [](const testing::TestParamInfo<LinkCase>& tested) {
                           return std::string(tested.param.name);
                         });

TEST(LinkedSourceOf, ACancelledTokenIsCancelledAlready) {
  const cancellation_token_source cancelled;
  cancelled.cancel();
  const cancellation_token_source live;
  const cancellation_token_source linked =
      cancellation_token_source::create_linked_source(live.get_token(), cancelled.get_token());
  EXPECT_TRUE(linked.get_token().is_canceled());
  EXPECT_FALSE(live.get_token().is_canceled());
}

TEST(LinkedSourceOf, ItsOwnCancelLeavesItsTokensAlone) {
  const cancellation_token_source parent;
  const cancellation_token_source linked =
      cancellation_token_source::create_linked_source(parent.get_token());
  linked.cancel();
  EXPECT_TRUE(linked.get_token().is_canceled());
  EXPECT_FALSE(parent.get_token().is_canceled());
  parent.cancel();  // its link is gone or finds the linked source cancelled
}

// The token keeps no hold of the linked state: once the linked source's last handle goes, its
// callbacks' callables are released though the token lives on uncancelled, and a later cancel of
// the token touches nothing that is gone.
TEST(LinkedSourceOf, ALongLivedTokenDoesNotKeepTheLinkedStateAlive) {
  const cancellation_token_source parent;
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  {
    const cancellation_token_source linked =
        cancellation_token_source::create_linked_source(parent.get_token());
    (void)linked.get_token().register_callback([captured] {});
    captured.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the token's link kept the linked source's state alive";
  parent.cancel();
}

// A token cancelled on one thread while the linked source's last handle goes on another: the
// token's link either cancels the linked state or finds it gone, never a state being destroyed.
TEST(LinkedSourceOf, ATokenCancelledWhileTheLinkedSourceGoesIsSafe) {
  for (int round = 0; round < 300; ++round) {
    const cancellation_token_source parent;
    std::optional<cancellation_token_source> linked =
        cancellation_token_source::create_linked_source(parent.get_token());
    std::atomic<int> ran{0};
    (void)linked->get_token().register_callback([&ran] { ++ran; });
    std::thread canceller([&parent] { parent.cancel(); });
    linked.reset();
    canceller.join();
    EXPECT_LE(ran.load(), 1);
  }
}

TEST(CancellationCallback, RunsWhenTheTokenIsCancelledWhileItLives) {
  const cancellation_token_source source;
  std::atomic<int> ran{0};
  const cancellation_callback callback(source.get_token(), [&ran] { ++ran; });
  source.cancel();
  EXPECT_EQ(ran.load(), 1);
}

TEST(CancellationCallback, RunsAtOnceInItsConstructorOnACancelledToken) {
  const cancellation_token_source source;
  source.cancel();
  int ran = 0;
  const cancellation_callback callback(source.get_token(), [&ran] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(CancellationCallback, DeregistersWhenItGoesOutOfScopeAndReleasesTheCallable) {
  const cancellation_token_source source;
  std::atomic<int> ran{0};
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  {
    const cancellation_callback callback(source.get_token(), [&ran, captured] { ++ran; });
    captured.reset();
  }
  EXPECT_TRUE(watch.expired());
  source.cancel();
  EXPECT_EQ(ran.load(), 0) << "a callback ran after its scope had ended";
}

TEST(CancellationCallback, OutOfScopeOnAnotherThreadWaitsForTheRunningCallback) {
  const cancellation_token_source source;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<cancellation_callback> callback;
  callback.emplace(source.get_token(), [&, released] {
    started.set_value();
    (void)released.wait_for(kDeadline);
    finished = true;
  });
  std::thread canceller([&source] { source.cancel(); });
  started.get_future().wait();
  std::future<bool> destroyed = std::async(std::launch::async, [&] {
    callback.reset();
    return finished.load();
  });
  // The direction of this wait cannot fail a sound build: only an early return ends it.
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(destroyed.get()) << "the destructor returned while the callback ran";
  canceller.join();
}

}  // namespace
