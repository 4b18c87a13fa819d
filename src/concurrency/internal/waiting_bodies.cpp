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

WorkItem* WaitingBodies::takeAny() noexcept {
  const Lock lock(*this);
  if (groups_.empty()) return nullptr;
  return popLocked(groups_.front(), nullptr);
}

WorkItem* WaitingBodies::takeOwn(BodyGroup*& taken) noexcept {
  const Lock lock(*this);
  const auto [group, previous] = groupWithRoomLocked();
  if (group == nullptr) return nullptr;
  ++group->ownThreads;
  group->addRef();
  taken = group;
  return popLocked(group, previous);
}

void WaitingBodies::endOwn(BodyGroup* group) noexcept {
  {
    const Lock lock(*this);
    --group->ownThreads;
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
    if (group->ownThreads < ownShare_) {
      count += std::min(group->waiting.size(), ownShare_ - group->ownThreads);
    }
  }
  return count;
}

void WaitingBodies::releaseCancelled(WorkList& released) noexcept {
  const Lock lock(*this);
  BodyGroup* previous = nullptr;
  for (BodyGroup* group = groups_.front(); group != nullptr;) {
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
    group->waiting = std::move(kept);
    count_.store(count_.load(std::memory_order_relaxed) - (released.size() - releasedBefore),
                 std::memory_order_relaxed);
    if (group->waiting.empty()) {
      unlinkGroupLocked(group, previous);
    } else {
      previous = group;
    }
    group = next;
  }
}

// Appends the body to its group's FIFO, and the group to the list of groups with waiting bodies
// if it is not in it.
void WaitingBodies::pushLocked(WorkItem* item) noexcept {
  BodyGroup* group = groupOf(item);
  group->waiting.pushBack(item);
  if (!group->listed) appendGroupLocked(group);
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
}

// Takes `group`, which follows `previous` (null: the first), out of the list of groups with
// waiting bodies.
void WaitingBodies::unlinkGroupLocked(BodyGroup* group, BodyGroup* previous) noexcept {
  groups_.erase(group, previous);
  group->listed = false;
}

// A group that comes first goes to the front, so that every thread that takes waiting bodies
// finds its bodies before the other groups'.
void WaitingBodies::appendGroupLocked(BodyGroup* group) noexcept {
  group->listed = true;
  if (group->first) {
    groups_.pushFront(group);
  } else {
    groups_.pushBack(group);
  }
}

// Takes the oldest waiting body of `group`, which follows `previous` in the list of groups
// (null: it is the first), and sends the group to the back of the list, so that groups take
// turns.
WorkItem* WaitingBodies::popLocked(BodyGroup* group, BodyGroup* previous) noexcept {
  WorkItem* item = group->waiting.popFront();
  unlinkGroupLocked(group, previous);
  if (!group->waiting.empty()) appendGroupLocked(group);
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return item;
}

// The first group with waiting bodies that holds fewer body threads than its share, with the
// group before it in the list.
std::pair<BodyGroup*, BodyGroup*> WaitingBodies::groupWithRoomLocked() const noexcept {
  BodyGroup* previous = nullptr;
  for (BodyGroup* group = groups_.front(); group != nullptr; group = GroupList::next(group)) {
    if (group->ownThreads < ownShare_) return {group, previous};
    previous = group;
  }
  return {nullptr, nullptr};
}

}  // namespace Concurrency::internal
