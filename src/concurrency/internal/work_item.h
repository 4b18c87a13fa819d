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

}  // namespace Concurrency::details
