#pragma once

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

// Hands many items to the pool at once, for one push and at most one wake: the chain from
// `newest` to `oldest` linked through nextWork (oldest->nextWork is overwritten). They are
// taken in the order oldest to newest. Safe from any thread, like schedule().
void scheduleBatch(WorkItem* newest, WorkItem* oldest) noexcept;

}  // namespace Concurrency::details
