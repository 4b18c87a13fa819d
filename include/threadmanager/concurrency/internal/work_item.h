#pragma once

// What the pool runs: a WorkItem, linked through itself, and the group of bodies it belongs to.

#include <cstddef>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"

namespace Concurrency::internal {

class BodyGroup;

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
  // threads only, so that steps always find one (see scheduler.h). Called by the pool on any
  // thread, under its own locks: it runs no user code and does not block.
  [[nodiscard]] virtual bool isBody() const noexcept { return false; }

  // The group a body belongs to, or null for the pool's own group. Called like isBody(), and
  // only while the item is alive and has not run.
  [[nodiscard]] virtual BodyGroup* bodyGroup() const noexcept { return nullptr; }

  WorkItem* nextWork = nullptr;

 protected:
  ~WorkItem() = default;
};

// A FIFO of items linked through nextWork, as the pool queues them. Not synchronised: every list
// lives under some mutex or belongs to one thread.
using WorkList = IntrusiveList<WorkItem, &WorkItem::nextWork>;

// What guards the pool's fields of every BodyGroup, as clang's thread-safety analysis knows it:
// the lock of the waiting bodies of the process's pool (WaitingBodies), which a group cannot
// name, since it holds no pointer to the pool. That lock holds this name along with its mutex;
// nothing else takes it, and nothing is stored in it.
struct TM_CAPABILITY("mutex") BodyGroupsLock {};
inline constexpr BodyGroupsLock bodyGroupsLock{};

// The share of the pool that one owner's task bodies draw on (see scheduler.h): bodies of
// different groups never wait for each other's threads. Bodies made outside any group belong to
// the pool's own group. Each body holds a reference to its group, so a group lives as long as
// any body of it.
class BodyGroup final : public RefCounted {
 public:
  // The bodies of this group that wait for a thread, oldest first.
  WorkList waiting TM_GUARDED_BY(bodyGroupsLock);
  // Threads of the group's own that run one of its bodies now.
  std::size_t ownThreads TM_GUARDED_BY(bodyGroupsLock) = 0;
  // Of a group with a bound of its own: its bodies that run now, on any thread.
  std::size_t running TM_GUARDED_BY(bodyGroupsLock) = 0;
  // In one of the pool's lists of groups with waiting bodies: those whose bodies a thread may
  // take, or those held at their own bound.
  BodyGroup* nextWaitingGroup TM_GUARDED_BY(bodyGroupsLock) = nullptr;
  bool listed TM_GUARDED_BY(bodyGroupsLock) = false;  // whether it is in either list
  bool held TM_GUARDED_BY(bodyGroupsLock) = false;    // whether that list is the held one
  // The most bodies of the group that run at once, when the group has a bound of its own
  // (scheduling_group's max_bodies, below the pool's common bound); 0 for the common bound,
  // under which its bodies are not counted. Set before the group has any body, never changed.
  std::size_t bound = 0;
  // Whether its waiting bodies come before those of the other groups (scheduling_group's
  // priority::high); set before the group has any body, never changed.
  bool first = false;
};

// The group that the bodies made on this thread join (null: the pool's own); see
// scheduling_group::scope.
inline constinit thread_local BodyGroup* currentBodyGroup = nullptr;

}  // namespace Concurrency::internal
