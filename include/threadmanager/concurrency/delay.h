#pragma once

// Tasks that wait for time: a delay, and a timeout that cancels a source.
#include <chrono>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/internal/function_state.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/task.h"

namespace Concurrency {

// A task that completes once `delay` has elapsed, counted from the call: a pause that a
// continuation, a combination (`work || create_delayed_task(...)`) or a coroutine (co_await)
// waits for without holding a thread. Its continuations run on the pool, as any task's.
//
// Cancellation: when `token` is cancelled before the delay has elapsed, the task ends cancelled
// at once, inside the cancel (on the cancelling thread, or on a pool thread for a timeout's
// cancel), and its timer is disarmed and freed. A coroutine that co_awaits the delay under the
// same token resumes at once and gets task_canceled. A token cancelled already gives a task
// that has ended cancelled; a cancel after the delay has elapsed changes nothing.
//
// Errors: a delay below zero or above the largest unsigned int of milliseconds throws
// std::out_of_range. Out of memory, it throws std::bad_alloc, and std::system_error when the
// pool cannot make a single thread; in every case nothing is armed.
//
// Lifetime: the timer lives until the delay has elapsed or been cancelled, whether or not any
// handle to the task remains; the timer is freed before the task completes, so what a handle
// to a completed delay holds is the task's state alone.
[[nodiscard]] task<void> create_delayed_task(
    std::chrono::milliseconds delay, const cancellation_token& token = cancellation_token::none());

// Runs `body` as create_task(body, task_options(source.get_token())) does, under a timeout:
// when `timeout` elapses before the body has returned, `source` is cancelled. The timer thread
// cancels it itself, as it fires, and runs none of the source's callbacks there (they go to the
// pool, one step after the flag is set): so nothing the pool's threads are doing, and no user
// code, can hold a timeout up, and a body that polls is_task_cancellation_requested() sees it
// however busy the pool is. The body returns void, or a task<void> whose end is then the body's
// end: a coroutine, for one, races the timeout to the end of its task, not to its first
// suspension.
//
// The task returned ends the way the body ends, but never before the timeout unless the body
// returned first: at once when the body returns before the timeout (the timer is then disarmed
// and freed, and `source` is never cancelled by it); otherwise once the timeout has elapsed and
// the body has ended, whichever comes later. So a body that throws, cancels itself, or never
// runs keeps the task pending until the timeout has passed. A body that returns after its
// source was cancelled still completes.
//
// Errors: everything is built, and the timer armed, before the body goes to the pool, so a call
// that throws (the errors of create_delayed_task, or std::invalid_argument for an empty body)
// has started nothing, and no body runs without its timeout.
//
// Thread safety: safe from any thread. Several timeouts may share one source: the first to
// elapse cancels it.
template <internal::NullaryCallable F>
[[nodiscard]] task<void> create_task_with_timeout(F&& body, std::chrono::milliseconds timeout,
                                                  const cancellation_token_source& source);

// The same timeout for a task that exists already: cancels `source` on the timer thread when
// `timeout` elapses before `work` has completed, and returns a task that ends the way `work`
// ends, by the rules of create_task_with_timeout. `work` need not be tied to `source`. An empty
// `work` throws invalid_operation; the other errors are create_delayed_task's.
[[nodiscard]] task<void> cancel_on_timeout(const task<void>& work,
                                           std::chrono::milliseconds timeout,
                                           const cancellation_token_source& source);

namespace internal {

// The race of `work` against a timeout that cancels `source`; the state of the task that
// cancel_on_timeout() returns. Throws, having armed and watched nothing, as that does.
[[nodiscard]] RefPtr<State<void>> raceTimeout(StateBase& work, std::chrono::milliseconds timeout,
                                              CancelState& source);

}  // namespace internal

template <internal::NullaryCallable F>
task<void> create_task_with_timeout(F&& body, std::chrono::milliseconds timeout,
                                    const cancellation_token_source& source) {
  using Body = std::decay_t<F>;
  using Result = std::invoke_result_t<Body&>;
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, task<void>>,
                "the body of a task with a timeout returns void or task<void>");
  internal::refuseEmpty(body, "create_task_with_timeout of an empty callable");
  internal::requireScheduler();
  using BodyState = internal::FunctionState<Result, internal::NoAntecedent, Body>;
  const auto work = internal::RefPtr<BodyState>::adopt(new BodyState(
      std::forward<F>(body),
      internal::RefPtr<internal::CancelState>::share(&internal::CancelAccess::state(source))));
  task<void> guarded = internal::TaskAccess<void>::make(
      internal::raceTimeout(*work, timeout, internal::CancelAccess::state(source)));
  work->addRef();  // the pool's reference
  internal::schedule(work.get());
  return guarded;
}

}  // namespace Concurrency
