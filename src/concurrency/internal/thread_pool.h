#pragma once

#include <cstddef>

#include "concurrency/internal/work_item.h"

namespace Concurrency::details {

// The layer's default scheduler (thread_pool.cpp) runs every WorkItem handed to schedule() or
// scheduleBatch(). What it guarantees, for callers that block:
//
// - Threads: one core thread per usable processor, which never ends, and extra threads that
//   the pool's monitor adds while queued work makes no progress and that end once idle. Never
//   more than maxThreads in all (16 per core thread, from 256 to 1,024), however much work
//   waits.
// - Bodies and steps: a task body that has not been cancelled (WorkItem::isBody) may block for
//   as long as it likes, but at most maxBodies bodies (maxThreads less the larger of 16 and the
//   core thread count) run at once, on the body threads. Bodies beyond that wait in a FIFO
//   until a body thread is free; a waiting body whose token is cancelled ends unrun within a
//   monitor tick or so, without waiting for a body thread.
// - Every other item is a step (a continuation, a timer's delivery), and steps never wait for
//   bodies to end: maxThreads - maxBodies threads run steps only, so that however many bodies
//   block or wait, the steps that would end them (a timeout's delivery, the race behind it, the
//   cancellation) run. Steps are meant to be short: the guarantee holds as long as fewer than
//   that many steps block at once. A step that waits for a body, or a body that waits for more
//   than maxBodies other bodies, may wait for good.
// - Memory: queueing allocates nothing (items are linked through themselves), so waiting
//   bodies cost only their own states.
// - Coroutines (coroutine.h): each segment of a coroutine, its start and every resumption
//   after a co_await, is a body until the coroutine's token is cancelled, since each runs user
//   code that may block; from then on a segment starts by throwing task_canceled out of its
//   co_await, to unwind, and is a step.

// Figures of the default pool, for tests and benchmarks. Safe from any thread; creates the pool
// on first use, like schedule().
struct PoolStats {
  std::size_t threads;        // threads alive now
  std::size_t coreThreads;    // threads that never retire
  std::size_t maxThreads;     // bound on growth
  std::size_t maxBodies;      // bound on bodies running at once
  std::size_t waitingBodies;  // bodies set aside until a body thread is free, now
};
[[nodiscard]] PoolStats poolStats() noexcept;

}  // namespace Concurrency::details
