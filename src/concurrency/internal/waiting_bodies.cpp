#include "concurrency/internal/waiting_bodies.h"

// The pool's FIFOs of waiting bodies, per scheduling group, and the groups' turns.

#include <algorithm>

namespace Concurrency::internal {

bool WaitingBodies::setAside(WorkItem* item) noexcept {
  const Lock lock(*this);
  if (!item->isBody()) return false;
  pushLocked(item);
  return true;
}

bool WaitingBodies::sortOut(WorkList& items, WorkList& steps) noexcept {
  bool setAside = false;
  const Lock lock(*this);
  while (WorkItem* item = items.popFront()) {
    if (item->isBody()) {
      pushLocked(item);
      setAside = true;
    } else {
      steps.pushFront(item);
    }
  }
  return setAside;
}

WorkItem* WaitingBodies::takeAny(BodyGroup*& counted) noexcept {
  const Lock lock(*this);
  if (groups_.empty()) return nullptr;
  BodyGroup* group = groups_.front();
  if (group->bound != 0) {
    countLocked(group);
    counted = group;
  }
  return popLocked(group, nullptr);
}

WaitingBodies::Claim WaitingBodies::claim(WorkItem* item, BodyGroup* group) noexcept {
  const Lock lock(*this);
  if (!item->isBody()) return Claim::step;
  // A group with waiting bodies has them run first, oldest first: a thread that takes waiting
  // bodies finds them, as the group is in the turns while it has room.
  if (group->running < group->bound && !group->listed) {
    countLocked(group);
    return Claim::counted;
  }
  pushLocked(item);
  return Claim::waits;
}

void WaitingBodies::endCounted(BodyGroup* group) noexcept {
  {
    const Lock lock(*this);
    endCountedLocked(group);
  }
  group->release();
}

WorkItem* WaitingBodies::takeOwn(BodyGroup*& taken) noexcept {
  const Lock lock(*this);
  const auto [group, previous] = groupWithRoomLocked();
  if (group == nullptr) return nullptr;
  ++group->ownThreads;
  if (group->bound != 0) ++group->running;
  group->addRef();
  taken = group;
  return popLocked(group, previous);
}

void WaitingBodies::endOwn(BodyGroup* group) noexcept {
  {
    const Lock lock(*this);
    --group->ownThreads;
    if (group->bound != 0) endCountedLocked(group);
  }
  group->release();
}

bool WaitingBodies::hasBodyForBodyThread() noexcept {
  const Lock lock(*this);
  return groupWithRoomLocked().first != nullptr;
}

std::size_t WaitingBodies::forBodyThreads() noexcept {
  const Lock lock(*this);
  std::size_t count = 0;
  for (BodyGroup* group = groups_.front(); group != nullptr; group = GroupList::next(group)) {
    if (group->ownThreads >= ownShare_) continue;
    std::size_t room = ownShare_ - group->ownThreads;
    if (group->bound != 0) room = std::min(room, group->bound - group->running);
    count += std::min(group->waiting.size(), room);
  }
  return count;
}

void WaitingBodies::releaseCancelled(WorkList& released) noexcept {
  const Lock lock(*this);
  releaseCancelledLocked(groups_, released);
  releaseCancelledLocked(held_, released);
}

// Moves the waiting items of the groups in `list` that are no longer bodies to `released`, and
// takes the groups left with none out of the list.
void WaitingBodies::releaseCancelledLocked(GroupList& list, WorkList& released) noexcept {
  BodyGroup* previous = nullptr;
  for (BodyGroup* group = list.front(); group != nullptr;) {
    BodyGroup* const next = GroupList::next(group);
    const std::size_t releasedBefore = released.size();
    WorkList kept;
    while (WorkItem* item = group->waiting.popFront()) {
      if (item->isBody()) {
        kept.pushBack(item);
      } else {
        released.pushFront(item);
      }
    }
    const std::size_t releasedNow = released.size() - releasedBefore;
    if (group->held) {
      heldCount_.store(heldCount_.load(std::memory_order_relaxed) - releasedNow,
                       std::memory_order_relaxed);
    } else {
      removeTakeableLocked(releasedNow);
    }
    group->waiting = std::move(kept);
    if (group->waiting.empty()) {
      unlinkGroupLocked(group, previous);
    } else {
      previous = group;
    }
    group = next;
  }
}

// Appends the body to its group's FIFO, and the group to its list of groups with waiting bodies
// if it is not in one.
void WaitingBodies::pushLocked(WorkItem* item) noexcept {
  BodyGroup* group = groupOf(item);
  group->waiting.pushBack(item);
  if (!group->listed) {
    appendGroupLocked(group);
  } else if (group->held) {
    heldCount_.store(heldCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    addTakeableLocked(1);
  }
}

// Takes `group`, which follows `previous` (null: the first) in its list, out of that list, with
// its waiting bodies out of that list's count.
void WaitingBodies::unlinkGroupLocked(BodyGroup* group, BodyGroup* previous) noexcept {
  const std::size_t waiting = group->waiting.size();
  if (group->held) {
    held_.erase(group, previous);
    heldCount_.store(heldCount_.load(std::memory_order_relaxed) - waiting,
                     std::memory_order_relaxed);
  } else {
    groups_.erase(group, previous);
    removeTakeableLocked(waiting);
  }
  group->listed = false;
  group->held = false;
}

// Lists the group, which has waiting bodies: among the held ones while it runs as many as its own
// bound allows, else in turn, where a group that comes first goes to the front, so that every
// thread that takes waiting bodies finds its bodies before the other groups'.
void WaitingBodies::appendGroupLocked(BodyGroup* group) noexcept {
  group->listed = true;
  const std::size_t waiting = group->waiting.size();
  if (group->bound != 0 && group->running >= group->bound) {
    group->held = true;
    held_.pushBack(group);
    heldCount_.store(heldCount_.load(std::memory_order_relaxed) + waiting,
                     std::memory_order_relaxed);
    return;
  }
  if (group->first) {
    groups_.pushFront(group);
  } else {
    groups_.pushBack(group);
  }
  addTakeableLocked(waiting);
}

// Takes the oldest waiting body of `group`, which follows `previous` in the list of groups
// (null: it is the first), and sends the group to the back of the list, so that groups take
// turns; a group with a bound of its own goes among the held ones instead once it has no room.
WorkItem* WaitingBodies::popLocked(BodyGroup* group, BodyGroup* previous) noexcept {
  unlinkGroupLocked(group, previous);
  WorkItem* item = group->waiting.popFront();
  if (!group->waiting.empty()) appendGroupLocked(group);
  return item;
}

// Counts a body of `group`, which has a bound of its own, as running, with a reference to the
// group for the end.
void WaitingBodies::countLocked(BodyGroup* group) noexcept {
  ++group->running;
  group->addRef();
}

// A counted body of `group` has ended: a group held at its bound goes back to the turns.
void WaitingBodies::endCountedLocked(BodyGroup* group) noexcept {
  --group->running;
  if (!group->held) return;
  BodyGroup* previous = nullptr;
  for (BodyGroup* listed = held_.front(); listed != group; listed = GroupList::next(listed)) {
    previous = listed;
  }
  unlinkGroupLocked(group, previous);
  appendGroupLocked(group);
}

// The count of the bodies a thread may take grows. seq_cst: see countForLastLook().
void WaitingBodies::addTakeableLocked(std::size_t added) noexcept {
  count_.store(count_.load(std::memory_order_relaxed) + added, std::memory_order_seq_cst);
}

void WaitingBodies::removeTakeableLocked(std::size_t removed) noexcept {
  count_.store(count_.load(std::memory_order_relaxed) - removed, std::memory_order_relaxed);
}

// The first group with waiting bodies that holds fewer body threads than its share, with the
// group before it in the list. A group in the turns has room in its own bound, if it has one.
std::pair<BodyGroup*, BodyGroup*> WaitingBodies::groupWithRoomLocked() const noexcept {
  BodyGroup* previous = nullptr;
  for (BodyGroup* group = groups_.front(); group != nullptr; group = GroupList::next(group)) {
    if (group->ownThreads < ownShare_) return {group, previous};
    previous = group;
  }
  return {nullptr, nullptr};
}

}  // namespace Concurrency::internal
