#pragma once

#include <cstddef>

namespace Concurrency::details {

// One unit of work for the thread pool. Items are linked intrusively through nextWork, so
// queueing one allocates nothing; an item is in at most one queue at a time.
class WorkItem {
 public:
  WorkItem() = default;
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  // Runs the item on a pool thread. It must not throw; it may destroy the item.
  virtual void execute() noexcept = 0;

  // Whether running the item may hold its thread for as long as user code likes: a task body
  // that has not been cancelled. Every other item is a step, meant to be short (a continuation,
  // a timer's delivery, a body that will end unrun). The pool runs bodies on part of its
  // threads only, so that steps always find one (see thread_pool.h). Called by the pool on any
  // thread, under its own locks: it runs no user code and does not block.
  [[nodiscard]] virtual bool isBody() const noexcept { return false; }

  WorkItem* nextWork = nullptr;

 protected:
  ~WorkItem() = default;
};

// Hands the item to the default thread pool. It runs later on a pool thread, never inside this
// call. Safe from any thread, including pool threads and the timer thread.
void schedule(WorkItem* item) noexcept;

// Hands many items to the pool at once, for one push: the chain of `count` items from `newest`
// to `oldest` linked through nextWork (oldest->nextWork is overwritten). They are taken in the
// order oldest to newest. Up to `count` parked threads are woken at once, so that items which
// each hold much work (such as a relay of timer deliveries) start together. Safe from any
// thread, like schedule().
void scheduleBatch(WorkItem* newest, WorkItem* oldest, std::size_t count) noexcept;

// Tells the pool that some cancellation token has been cancelled, so that it looks again at
// the bodies that wait for a thread. Safe from any thread; it never creates the pool.
void noteCancellation() noexcept;

}  // namespace Concurrency::details
