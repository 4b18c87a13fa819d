#include "concurrency/cancellation.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "concurrency/task.h"

namespace {

using Concurrency::cancel_current_task;
using Concurrency::cancellation_token;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::is_task_cancellation_requested;
using Concurrency::task_canceled;
using Concurrency::task_options;
using Concurrency::task_status;

TEST(CancellationTokenSource, CopiesAndTokensShareOneState) {
  const cancellation_token_source source;
  const cancellation_token_source copy = source;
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
  cancellation_token token = cancellation_token::none();
  {
    const cancellation_token_source source;
    token = source.get_token();
    source.cancel();
  }
  EXPECT_TRUE(token.is_canceled());
}

TEST(CancellationToken, NoneIsNeverCancelled) {
  const cancellation_token none = cancellation_token::none();
  EXPECT_FALSE(none.is_cancelable());
  EXPECT_FALSE(none.is_canceled());
  EXPECT_TRUE(none == cancellation_token::none());
  EXPECT_FALSE(none == cancellation_token_source().get_token());
}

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
        const bool before = is_task_cancellation_requested();
        started.set_value();
        proceed.wait();
        return std::pair{before, is_task_cancellation_requested()};
      },
      task_options(source.get_token()));
  auto after =
      body.then([](const std::pair<bool, bool>&) { return is_task_cancellation_requested(); });

  started.get_future().wait();
  source.cancel();
  cancelled.set_value();

  const auto [before, inside] = body.get();
  EXPECT_FALSE(before);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(after.get());
  EXPECT_FALSE(is_task_cancellation_requested());
}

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

TEST(CancelCurrentTask, EndsTheRunningTaskCancelled) {
  bool stepRan = false;
  auto body = create_task([] { cancel_current_task(); });
  auto step = body.then([&stepRan] { stepRan = true; });

  EXPECT_EQ(body.wait(), task_status::canceled);
  EXPECT_THROW(body.get(), task_canceled);
  EXPECT_EQ(step.wait(), task_status::canceled);
  EXPECT_FALSE(stepRan);
}

TEST(CancelCurrentTask, EndsAContinuationCancelledEvenWithoutToken) {
  auto step = create_task([] { return 1; }).then([](int) -> int { cancel_current_task(); });
  EXPECT_EQ(step.wait(), task_status::canceled);
}

TEST(CancelCurrentTask, OutsideATaskThrowsToTheCaller) {
  EXPECT_THROW(cancel_current_task(), task_canceled);
}

// Counts how often it is told.
class CountingWaiter final : public Concurrency::details::CancelWaiter {
 public:
  void tokenCanceled() noexcept override { ++told; }
  int told = 0;
};

// The first cancel tells each waiter still in the list once, and none that was taken out; a
// waiter cannot be added to a cancelled state, nor taken out once the cancel has taken it.
TEST(CancelWaiters, TheFirstCancelTellsEachWaiterStillInTheListOnce) {
  const cancellation_token_source source;
  Concurrency::details::CancelState& state = *source.get_token().state();
  CountingWaiter kept[3];
  CountingWaiter removed[2];
  // Two neighbours taken out one after the other, so that the second one's links are the ones
  // the first one's removal mended.
  ASSERT_TRUE(state.addWaiter(&kept[0]));
  ASSERT_TRUE(state.addWaiter(&removed[0]));
  ASSERT_TRUE(state.addWaiter(&removed[1]));
  ASSERT_TRUE(state.addWaiter(&kept[1]));
  ASSERT_TRUE(state.addWaiter(&kept[2]));
  EXPECT_TRUE(state.removeWaiter(&removed[1]));
  EXPECT_TRUE(state.removeWaiter(&removed[0]));
  EXPECT_FALSE(state.removeWaiter(&removed[0]));

  source.cancel();
  source.cancel();

  for (const CountingWaiter& waiter : kept) EXPECT_EQ(waiter.told, 1);
  for (const CountingWaiter& waiter : removed) EXPECT_EQ(waiter.told, 0);
  EXPECT_FALSE(state.removeWaiter(&kept[1]));
  CountingWaiter late;
  EXPECT_FALSE(state.addWaiter(&late));
  EXPECT_EQ(late.told, 0);
}

}  // namespace
