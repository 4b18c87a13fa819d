#pragma once

// The entry points of the layer's scheduler, the default thread pool: what every task, timer and
// continuation is handed to, what it guarantees to work that blocks, and the figures it shows.

#include <cstddef>

#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency::internal {

// The layer's default scheduler (ThreadPool, thread_pool.h) runs every WorkItem handed to
// schedule() or scheduleBatch(). What it guarantees, for callers that block:
//
// - Threads: one core thread per usable processor, which never ends, and extra threads that
//   the pool's monitor adds while work waits and that end once idle. When the system refuses
//   threads, the pool runs with the core threads it could start (requireScheduler() throws if
//   it could start none), and the monitor tries again for the extra threads on later ticks.
// - Bodies and steps: a task body that has not been cancelled (WorkItem::isBody) may block for
//   as long as it likes. Bodies belong to groups (WorkItem::bodyGroup, scheduling_group), and at
//   most maxBodies bodies of one group run at once (or the fewer of the group's own bound,
//   BodyGroup::bound, counted on every thread): on the core threads, and on body threads of
//   the group's own, which run nothing but bodies. The bodies of a group beyond that wait in
//   the group's FIFO; groups take turns at the body threads, and a group that holds its whole
//   share holds back no other group. A waiting body whose token is cancelled ends unrun within
//   a monitor tick or so, without waiting for a body thread.
// - Every other item is a step (a continuation, a timer's delivery), and steps never wait for
//   bodies to end: step threads run steps only, so that however many bodies block or wait, the
//   steps that would end them (a timeout's delivery, the race behind it, the cancellation) run;
//   and since body threads run no steps, steps that block never take the threads of bodies.
//   Steps are meant to be short: the guarantee holds as long as fewer steps block at once than
//   there are step threads (the bound less the body threads). A step that waits for a body, or a
//   body that waits for more than maxBodies other bodies of its group, may wait for good.
// - Memory: queueing allocates nothing (items are linked through themselves), so waiting
//   bodies cost only their own states.
// - Coroutines (coroutine.h): each segment of a coroutine, its start and every resumption
//   after a co_await, is a body until the coroutine's token is cancelled, since each runs user
//   code that may block; from then on a segment starts by throwing task_canceled out of its
//   co_await, to unwind, and is a step. A suspended coroutine is neither: it holds no thread and
//   no place in its group's bound, which counts only the segments running, each as the body it
//   is. So however many coroutines wait, the bound and the threads are those of the segments
//   that run, and a cancellation (a timeout's included) unwinds the waiting ones on the step
//   threads, never behind the bodies.

// Makes sure the default thread pool runs: creates it on first use, with the threads it can
// make. Throws std::system_error when it cannot make a single thread (a later call tries
// again). Every call that hands work to the pool calls this first, so that the noexcept calls
// below never meet a pool that cannot exist. Safe from any thread.
void requireScheduler();

// Hands the item to the default thread pool. It runs later on a pool thread, never inside this
// call. Safe from any thread, including pool threads and the timer thread.
void schedule(WorkItem* item) noexcept;

// Hands many items to the pool at once, for one push: the chain of `count` items from `newest`
// to `oldest` linked through nextWork (oldest->nextWork is overwritten). They are taken in the
// order oldest to newest. Up to `count` parked threads are woken at once, so that items which
// each hold much work (such as a relay of timer deliveries) start together. Safe from any
// thread, like schedule().
void scheduleBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept;

// Tells the pool that a scheduling group with a bound of its own (BodyGroup::bound) exists, before
// the group has any body: from then on the core threads look at the group of each item they
// run, which they otherwise spare. Safe from any thread; creates the pool, like schedule().
void noteBoundedGroup();

// Tells the pool that some cancellation token has been cancelled, so that it looks again at
// the bodies that wait for a thread. Safe from any thread; it never creates the pool.
void noteCancellation() noexcept;

// The default pool's figures as they stand at the call: its bounds, which are fixed once it
// runs, and its threads and waiting bodies now, which may change before the caller reads them.
// An embedder may read them to size its work or to watch the pool (the benchmarks report them);
// scheduling_group::max_concurrent_bodies() gives maxBodies. Safe from any thread; creates the
// pool on first use, like schedule().
struct PoolStats {
  std::size_t threads;         // threads alive now, of every kind
  std::size_t coreThreads;     // threads that never retire
  std::size_t maxThreads;      // bound on growth: core, step and body threads
  std::size_t maxBodies;       // bound on the bodies of one group running at once
  std::size_t waitingBodies;   // bodies set aside until a thread is free for them, now
  std::size_t bodyThreads;     // threads alive now that run only bodies
  std::size_t maxStepThreads;  // bound on the threads that run steps: core and step threads
};
[[nodiscard]] PoolStats poolStats() noexcept;

}  // namespace Concurrency::internal
