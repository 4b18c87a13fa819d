#pragma once

// Coroutines that return Concurrency::task<T>: a function that returns task<T> or task<void>
// may co_await tasks and co_return its result. While it waits it holds no thread, only its
// frame.
//
//   Concurrency::task<int> total(Concurrency::task<int> first, int more) {
//     const int a = co_await first;                    // its value, or its exception rethrown
//     const bool b = co_await (fast() || slow());      // any task: ||, an event's task, ...
//     co_return a + more + (b ? 1 : 0);
//   }
//
// Starting: calling the function creates its frame and task and schedules the first segment
// (up to the first suspension) as a pool item; the call returns the task at once and never
// runs the body on the calling thread. So a coroutine starts as create_task() does: never
// inside a caller that may hold a lock or be in a hurry, and a chain of coroutines each calling
// and awaiting the next costs no stack, however long. A coroutine whose token is cancelled
// before the first segment starts never runs: its frame is destroyed and its task ends
// cancelled.
//
// Resuming: a co_await of a task that has ended goes on at once, in the same segment. One of a
// task that has not ended suspends the coroutine; when that task ends, the rest runs as a new
// pool item, never inside the call that ended it (set(), cancel(), another task's end). Every
// segment counts with the pool as a body, since it runs user code that may block (see
// internal/scheduler.h), of the scheduling group of the innermost scope on the thread that
// called the coroutine, as a create_task body made there would be: at most the bound of bodies
// of that group run at once, and steps such as a timeout's delivery never wait for them. Once the
// coroutine's token is cancelled its segments count as steps: they start by throwing task_canceled
// (below), to unwind.
//
// Awaiting: a coroutine co_awaits tasks only (task<U> and whatever gives one: operator||, a
// completion event's task, a continuation, a delay of delay.h). The co_await gives the task's
// value, rethrows its exception when it failed, and throws task_canceled when it was cancelled,
// or when it was made from an event that was let go unset. Awaiting anything else does not
// compile: it would resume the frame outside the pool and the coroutine's token. The first
// co_await that suspends under a token makes the token's small record of what waits for its
// cancel (shared with its callbacks); when that allocation fails, the co_await throws
// std::bad_alloc without suspending. Later suspensions allocate nothing.
//
// Ending: co_return completes the task with the value; an exception that leaves the body ends
// it with that exception, task_canceled (from cancel_current_task(), or from a co_await) ends
// it cancelled. The frame is destroyed, parameters included, before the task ends, so a waiter
// that sees the end sees everything the coroutine held released.
//
// Cancellation: a coroutine runs under the first cancellation_token or task_options among its
// parameters, when it has one, even cancellation_token::none(). Otherwise it runs under the
// token of the task body, step or coroutine that calls it, and under none outside any: a
// coroutine is the waiting form of a function that the job calls, so cancelling the job
// reaches all that the job waits for, as a function it calls sees the job's token. (So
// create_task([=] { return work(args); }, task_options(token)) runs work under `token`, and
// never starts it once `token` is cancelled.) In every segment,
// is_task_cancellation_requested() and cancel_current_task() work as in a task body, for this
// coroutine's token; the thread's own setting is put back after each segment. Each co_await is
// a cancellation point: once the token is cancelled, a co_await throws task_canceled instead of
// waiting, and one that waits is resumed at once by the cancel() and throws it, without waiting
// for its task (which goes on). Caught, it leaves the coroutine free to co_return; every later
// co_await throws it again.
//
// Lifetime: the frame lives until the body ends, whoever holds the task; dropping the task
// neither cancels nor destroys a running coroutine. Parameters are copied into the frame, but
// what a parameter refers to (a reference, a pointer, a string_view) must outlive the
// coroutine. For a lambda coroutine the same holds of its captures: they live in the lambda,
// not in the frame, so the lambda object must outlive the coroutine. create_task() destroys
// its callable once the call returns the coroutine's task, while the coroutine runs on; give
// such a lambda what it needs as parameters instead (`[](Widget w) -> task<void> {...}(w)`).
//
// Thread safety: as for any task; the segments of one coroutine run one after another, each
// seeing what the one before it wrote.
#include "threadmanager/concurrency/internal/coroutine_state.h"  // IWYU pragma: export
#include "threadmanager/concurrency/task.h"                      // IWYU pragma: export
