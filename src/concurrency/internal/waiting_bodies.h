#pragma once

// The pool's bodies that wait for a thread: one FIFO per scheduling group, and the groups that
// have any, in turn. Core threads and body threads take from here; step threads and the monitor
// set bodies aside here.

#include <atomic>
#include <cstddef>
#include <utility>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency::internal {

// Bodies set aside, oldest first per group, and the groups that have any, in turn: a group that
// comes first (scheduling_group's priority::high) goes to the front, every other to the back,
// and a group whose body is taken goes to the back again, so that groups take turns. A body
// thread takes only bodies of a group that holds fewer body threads than its share, so that the
// bodies of one group, blocked or not, never hold back those of another.
//
// A group with a bound of its own (BodyGroup::bound) counts its bodies that run, on any thread:
// a thread takes one of them only through this class, which counts it (takeAny, takeOwn,
// claim), and says when it ends (endOwn, endCounted). While as many run as its bound allows,
// its waiting bodies sit in a list of held groups, which no thread looks at, and its group goes
// back to the turns when one of them ends. The groups of the common bound are never counted.
//
// Thread safety: every call is safe from any thread; each takes the lock of the FIFOs, which is
// never held while anything else is taken, and runs no user code (isBody() reads a token).
class alignas(64) WaitingBodies {
 public:
  WaitingBodies() = default;
  WaitingBodies(const WaitingBodies&) = delete;
  WaitingBodies& operator=(const WaitingBodies&) = delete;

  // Body threads one group may hold: its bound less the core threads, which also run its
  // bodies. Set once, before any body thread starts.
  void setOwnShare(std::size_t share) noexcept {
    const Lock lock(*this);
    ownShare_ = share;
  }

  // The bodies waiting that a thread may take, as last written (not those of groups held at
  // their bound); read on every pick of a core thread, without the lock that every write holds,
  // and written only while bodies wait.
  [[nodiscard]] std::size_t count() const noexcept TM_NO_THREAD_SAFETY_ANALYSIS {
    return count_.load(std::memory_order_relaxed);
  }

  // The count as the last look of a parking core thread reads it, without the lock: written
  // under the lock before the setter takes the workers' lock to wake them, so either that look
  // sees the body or the setter sees the parker (see WorkerSleep).
  [[nodiscard]] std::size_t countForLastLook() const noexcept TM_NO_THREAD_SAFETY_ANALYSIS {
    return count_.load(std::memory_order_seq_cst);
  }

  // The bodies waiting in groups held at their own bound, as last written, without the lock.
  [[nodiscard]] std::size_t heldCount() const noexcept TM_NO_THREAD_SAFETY_ANALYSIS {
    return heldCount_.load(std::memory_order_relaxed);
  }

  // The group of `item`, the pool's own for a body made outside any group.
  [[nodiscard]] BodyGroup* groupOf(const WorkItem* item) noexcept {
    BodyGroup* group = item->bodyGroup();
    return group != nullptr ? group : &defaultGroup_;
  }

  // Sets the item aside if it still is a body, and says whether it did. The test is made under
  // the lock, like the sweep after a cancellation (releaseCancelled), so a body whose token is
  // cancelled is either seen cancelled here (the caller runs it, which ends it) or set aside
  // before that sweep, which then sees it.
  bool setAside(WorkItem* item) noexcept;

  // Sets aside the bodies of `items` (oldest first) and moves the rest to `steps`, newest first
  // as the pool's shared stack holds them; says whether it set any aside.
  bool sortOut(WorkList& items, WorkList& steps) noexcept;

  // For a core thread: the oldest waiting body of the group whose turn it is, or null. When
  // that group has a bound of its own, the body is counted in it, and `counted` is the group,
  // with a reference for endCounted(); else `counted` is left as it is.
  [[nodiscard]] WorkItem* takeAny(BodyGroup*& counted) noexcept;

  // For a core thread that comes to `item` of `group`, a group with a bound of its own, in its
  // queues: what to do with it.
  enum class Claim {
    step,     // no longer a body: run it uncounted
    counted,  // a body with a place in its group: run it, then endCounted(group)
    waits,    // set aside: its group runs as many as its bound allows, or has older bodies
  };
  [[nodiscard]] Claim claim(WorkItem* item, BodyGroup* group) noexcept;

  // A body counted by takeAny() or claim() has run; lets go of the group's reference.
  void endCounted(BodyGroup* group) noexcept;

  // For a body thread: the oldest waiting body of the first group, in turn, that has room for a
  // thread of its own, or null; counts the thread in the group and gives the caller a reference
  // to it in `taken`, for endOwn().
  [[nodiscard]] WorkItem* takeOwn(BodyGroup*& taken) noexcept;

  // The body thread that took a body of `group` with takeOwn() has run it.
  void endOwn(BodyGroup* group) noexcept;

  // Whether a body thread would find a body with takeOwn() now.
  [[nodiscard]] bool hasBodyForBodyThread() noexcept;

  // Waiting bodies that body threads could take now: of each group, as many as it has room for,
  // in its share of body threads and in its own bound.
  [[nodiscard]] std::size_t forBodyThreads() noexcept;

  // After a cancellation: moves the waiting items that are no longer bodies (they would end
  // unrun) to `released`, newest first, those of held groups too; every other waiting body
  // keeps its place.
  void releaseCancelled(WorkList& released) noexcept;

 private:
  // The groups that have bodies waiting, in turn.
  using GroupList = IntrusiveList<BodyGroup, &BodyGroup::nextWaitingGroup>;

  // Holds mutex_, and with it every group's fields (bodyGroupsLock).
  class TM_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(WaitingBodies& bodies) noexcept TM_ACQUIRE(bodies.mutex_, bodyGroupsLock)
        : lock_(bodies.mutex_) {}
    ~Lock() TM_RELEASE() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Base::MutexLock lock_;
  };

  void pushLocked(WorkItem* item) noexcept TM_REQUIRES(mutex_, bodyGroupsLock);
  void unlinkGroupLocked(BodyGroup* group, BodyGroup* previous) noexcept
      TM_REQUIRES(mutex_, bodyGroupsLock);
  void appendGroupLocked(BodyGroup* group) noexcept TM_REQUIRES(mutex_, bodyGroupsLock);
  WorkItem* popLocked(BodyGroup* group, BodyGroup* previous) noexcept
      TM_REQUIRES(mutex_, bodyGroupsLock);
  void countLocked(BodyGroup* group) noexcept TM_REQUIRES(mutex_, bodyGroupsLock);
  void endCountedLocked(BodyGroup* group) noexcept TM_REQUIRES(mutex_, bodyGroupsLock);
  void addTakeableLocked(std::size_t added) noexcept TM_REQUIRES(mutex_);
  void removeTakeableLocked(std::size_t removed) noexcept TM_REQUIRES(mutex_);
  void releaseCancelledLocked(GroupList& list, WorkList& released) noexcept
      TM_REQUIRES(mutex_, bodyGroupsLock);
  [[nodiscard]] std::pair<BodyGroup*, BodyGroup*> groupWithRoomLocked() const noexcept
      TM_REQUIRES(mutex_, bodyGroupsLock);

  // Read without the lock by count(), countForLastLook() and heldCount() only.
  std::atomic<std::size_t> count_ TM_GUARDED_BY(mutex_){0};
  std::atomic<std::size_t> heldCount_ TM_GUARDED_BY(mutex_){0};
  Base::Mutex mutex_;
  GroupList groups_ TM_GUARDED_BY(mutex_);
  // The groups with waiting bodies that run as many bodies as their own bound allows.
  GroupList held_ TM_GUARDED_BY(mutex_);
  std::size_t ownShare_ TM_GUARDED_BY(mutex_) = 1;
  // The group of the bodies made outside any scheduling group; never released to 0.
  BodyGroup defaultGroup_;
};

}  // namespace Concurrency::internal
