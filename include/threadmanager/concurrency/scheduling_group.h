#pragma once

// The processors the pool runs on, and scheduling groups: shares of the pool's threads of
// their own for the task bodies of one owner.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency {

// The processors this process may run on: its CPU set (taskset, a container's cpuset), which
// may be fewer than the machine has; at least 1. The pool starts one core thread for each.
[[nodiscard]] inline unsigned usable_processors() noexcept { return internal::usableProcessors(); }

// A share of the pool's threads of its own, for the task bodies of one owner (a component, a
// job manager), so that bodies that block elsewhere in the process never hold back its bodies.
// The pool bounds the bodies that run at once per group, at the group's body_bound() (by
// default max_concurrent_bodies(), the same for every group), and queues the rest per group,
// oldest first; a group whose bodies block holds only its own share, and the bound on threads
// grows with the groups that have bodies to run. Bodies created outside any
// group share the pool's own group. Continuations and timer deliveries belong to no group: they
// have threads that run nothing else (see create_task).
//
// A job whose bodies start blocking sub-tasks (calls to a blocking client, say) can give them a
// group of their own, so that they never take the places of the jobs of its own group, nor wait
// behind them; a bound of the group's own caps the calls in flight, for a client that takes no
// more than so many at once:
//   const Concurrency::scheduling_group backends(8);  // made once, beside the manager
//   ...inside a job:
//   const Concurrency::scheduling_group::scope inBackends(backends);
//   auto reply = Concurrency::create_task([] { return blockingClient.call(); });
//
// A body that waits for other bodies of its own group waits for good once the group's bound is
// taken by such waiters: a small bound suits bodies that wait only for what is outside it.
//
// Thread safety: distinct objects, safe. Shared objects: copies are handles to one group, and
// every operation is safe from any thread.
//
// Lifetime: the group lives as long as any handle or any body of it; destroying a handle
// neither cancels nor waits for its bodies.
class scheduling_group {
 public:
  // How a group's bodies rank against the other groups' for the pool's threads. The bodies of a
  // high group that wait for a thread are taken before those of normal groups, by every thread
  // that takes waiting bodies; and one created outside the pool's threads (by a job manager's
  // worker, say) goes straight to its group's queue, where a body thread takes it at once,
  // rather than wait for a core thread while bodies of other groups hold all of them. It then
  // shares the processors with those bodies, as the system's scheduler divides them.
  enum class priority { normal, high };

  // A new group, of the common bound, max_concurrent_bodies(). Throws std::bad_alloc.
  explicit scheduling_group(priority rank = priority::normal)
      : state_(internal::RefPtr<internal::BodyGroup>::adopt(new internal::BodyGroup)) {
    state_->first = rank == priority::high;
  }

  // A new group whose bodies run at most `max_bodies` at once, on whichever of the pool's threads
  // (its bodies are then counted as they start and end, under the lock of the waiting bodies):
  // the ones beyond wait, oldest first, for one of its bodies to end, and the pool adds no more
  // threads for the group than that. A bound equal to max_concurrent_bodies() is the common
  // one. Throws std::invalid_argument when `max_bodies` is 0 or above max_concurrent_bodies()
  // (a group cannot run more than the pool allows; nothing is clamped); creates the pool, and
  // throws like max_concurrent_bodies(); throws std::bad_alloc.
  scheduling_group(priority rank, std::size_t max_bodies) : scheduling_group(rank) {
    const std::size_t common = max_concurrent_bodies();
    if (max_bodies == 0 || max_bodies > common) {
      throw std::invalid_argument("scheduling_group: max_bodies must be from 1 to " +
                                  std::to_string(common) + " (max_concurrent_bodies()), not " +
                                  std::to_string(max_bodies));
    }
    if (max_bodies < common) {
      state_->bound = max_bodies;
      internal::noteBoundedGroup();
    }
  }
  explicit scheduling_group(std::size_t max_bodies)
      : scheduling_group(priority::normal, max_bodies) {}

  // The most bodies of this group that run at once: the bound it was made with, or
  // max_concurrent_bodies(). Safe from any thread; throws like max_concurrent_bodies().
  [[nodiscard]] std::size_t body_bound() const {
    return state_->bound != 0 ? state_->bound : max_concurrent_bodies();
  }

  // The most bodies of one group that run at once, the same for every group that was not made
  // with a bound of its own, and the most such a bound may be: the pool's bound on threads less
  // the threads kept for steps, which depends on the processors the process may use. The bodies
  // of a group beyond it wait for one of them to end. Creates the pool on first use; throws
  // std::system_error when it cannot make a single thread.
  [[nodiscard]] static std::size_t max_concurrent_bodies() {
    internal::requireScheduler();
    return internal::poolStats().maxBodies;
  }

  // While a scope lives, the bodies that create_task makes on its thread belong to its group;
  // scopes nest, and the innermost one counts. A body that creates tasks does not pass its
  // group on: they belong to the group of a scope on the thread that runs it, if any. A scope
  // lives on one thread, on the stack, and must not outlive its group's handle.
  class scope {
   public:
    explicit scope(const scheduling_group& group) noexcept : previous_(internal::currentBodyGroup) {
      internal::currentBodyGroup = group.state_.get();
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    ~scope() { internal::currentBodyGroup = previous_; }

   private:
    internal::BodyGroup* previous_;
  };

 private:
  internal::RefPtr<internal::BodyGroup> state_;
};

}  // namespace Concurrency
