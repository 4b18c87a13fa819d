#pragma once

#include <cstdint>

// This layer in a process made by fork().
//
// A child of fork() has one thread, the one that called fork(), and a copy of everything else,
// the layer's pool and timer service included, as the parent's threads had left it, mid-change
// perhaps. The layer starts both services anew in the child, on first use, with threads of the
// child's own, so the child may use the layer as a new process would: create tasks and wait for
// them, arm timers. What the parent had made (tasks, continuations, cancellation sources,
// scheduling groups, timers, message blocks) stays with the parent: the child must not use it,
// as the work it waits for lives on the parent's threads, which the child does not have (a
// group counts the bodies that the parent's threads run). The parent's timers
// never fire in the child, and the child may destroy them (its exit destroys those in static
// storage), except one whose message was being delivered at the fork, whose destruction would
// wait for that delivery. fork() from a thread of the layer (inside a task body, a continuation
// or a timer's callback) gives a child that must end through exec or _exit before that
// function returns.
//
// Thread safety: safe from any thread, in the parent and in the child.
namespace Concurrency {

// How many forks lie between the process that loaded the layer and the calling one: 0 in the
// first, one more in each child than in its parent. An object that records the value when it is
// made can tell, later, whether it is still in the process that made it: a component built on
// this layer decides with it what its destruction may wait for in a child.
[[nodiscard]] std::uint64_t fork_generation() noexcept;

}  // namespace Concurrency
