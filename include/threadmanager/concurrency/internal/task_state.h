#pragma once

// The shared state behind task handles: how a task ended, its value or error, and the
// continuations to tell when it ends (StateBase, State), and the state of a
// task_completion_event. The states that run code are in function_state.h, those that combine
// tasks in combinations.h.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency {

template <class T>
class task;

namespace internal {

template <class T>
struct TaskAccess;

enum class Outcome : std::uint32_t { pending, completed, canceled, faulted };

class StateBase;

// Something to be told once when a state ends: a continuation, one arm of a when-any, or a
// task waiting for the task its step returned. The list of the state that ends holds one
// reference to the node's owner and hands it over with the call. `antecedent` is null when
// the state was destroyed without ever ending (a completion event nobody set); the node then
// counts it as cancelled. Nodes hold no reference back, so an unset event leaks nothing. A node
// whose owner stops waiting (a coroutine whose token was cancelled) may be taken out of the list
// before the state ends (StateBase::removeContinuation).
class ContinuationNode {
 public:
  ContinuationNode() = default;
  ContinuationNode(const ContinuationNode&) = delete;
  ContinuationNode& operator=(const ContinuationNode&) = delete;

  virtual void antecedentEnded(StateBase* antecedent) noexcept = 0;

  // The link of the list the node waits in, until the node is told: a list reads it before it
  // calls antecedentEnded() and never again. From that call on the word is the node owner's,
  // which may keep the state that ended there (a step does, until it runs), so that no node
  // pays for a field of its own for that.
  union {
    ContinuationNode* nextNode = nullptr;
    StateBase* endedAntecedent;
  };
  // The node added just after this one, null for the newest, while the node waits in a list:
  // set by StateBase::removeContinuation, under the list's lock, for the nodes added since it
  // last ran, which an adder marks by pointing the link at the node itself.
  ContinuationNode* prevNode = nullptr;

 protected:
  ~ContinuationNode() = default;
};

// The shared state behind task handles: how the task ended, its error, and the nodes to tell
// when it ends. The outcome is written once, by the one party that ends the state, after it has
// stored the value or the error; readers that see the outcome (acquire) see them too. Only the
// states that run code have a token (FunctionState), so the others do not pay for one.
class StateBase : public RefCounted {
 public:
  StateBase() noexcept = default;

  [[nodiscard]] Outcome outcome() const noexcept {
    return outcome_.load(std::memory_order_acquire);
  }
  [[nodiscard]] bool isDone() const noexcept { return outcome() != Outcome::pending; }

  // Blocks the calling thread until the state has ended. The waiter marks the list word first
  // (kWaited), so that finish() pays for a wake only when somebody waits on this state: the
  // standard wake looks its address up in a small table that every atomic of the process
  // shares, and an unconditional one makes a system call whenever any thread waits on any
  // address that falls in the same entry, which a chain's states may do one after another.
  // A mark set before finish() closes the word is seen by it, which wakes after publishing the
  // outcome; a word already closed means the outcome is there to read.
  void wait() const noexcept {
    std::uintptr_t head = nodes_.load(std::memory_order_acquire);
    while ((head & (kClosed | kWaited)) == 0 &&
           !nodes_.compare_exchange_weak(head, head | kWaited, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
    for (;;) {
      const Outcome now = outcome();
      if (now != Outcome::pending) return;
      outcome_.wait(now, std::memory_order_acquire);
    }
  }

  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }

  // Tells `node` when this state ends, or at once if it has ended. The caller gives the node
  // one reference to its owner, which the node takes over with the call.
  void addContinuation(ContinuationNode* node) noexcept {
    std::uintptr_t head = nodes_.load(std::memory_order_acquire);
    do {
      if ((head & kClosed) != 0) {
        node->antecedentEnded(this);
        return;
      }
      node->nextNode = reinterpret_cast<ContinuationNode*>(head & ~kFlags);
      node->prevNode = node;
    } while (!nodes_.compare_exchange_weak(head,
                                           reinterpret_cast<std::uintptr_t>(node) | (head & kFlags),
                                           std::memory_order_release, std::memory_order_acquire));
  }

  // Takes `node`, added by addContinuation(), out of the list before the state ends: true when
  // it was taken out, and the reference to its owner that the list held is the caller's again;
  // false when the state has ended or is being destroyed, and its end tells the node, or is
  // telling it. The caller makes sure that the state is not destroyed meanwhile: while the node
  // is listed nothing can free the state without telling the node first, so an owner whose
  // antecedentEnded() waits until this call has returned is enough (CoroutineState does so).
  //
  // Adders never wait: they put their node in front of the list without the lock, and mark it
  // as having no known link back. So a removal first gives the nodes added since the last one
  // their links back, walking from the front to the first node that has one; then it unlinks
  // the node in constant time, each node having been walked once.
  bool removeContinuation(ContinuationNode* node) noexcept {
    std::uintptr_t word = lockNodes();
    if ((word & kClosed) != 0) return false;
    linkBack(reinterpret_cast<ContinuationNode*>(word & ~kFlags));
    for (;;) {
      if (node->prevNode != nullptr) {
        node->prevNode->nextNode = node->nextNode;
        break;
      }
      // The newest node when its links were set: the front of the list unless adders came since,
      // in which case they are in front of it and get their links back too.
      const auto front = reinterpret_cast<std::uintptr_t>(node);
      const auto next = reinterpret_cast<std::uintptr_t>(node->nextNode);
      word = front | (word & kFlags);
      if (nodes_.compare_exchange_strong(word, next | (word & kFlags), std::memory_order_acquire)) {
        break;
      }
      if ((word & ~kFlags) != front) linkBack(reinterpret_cast<ContinuationNode*>(word & ~kFlags));
    }
    if (node->nextNode != nullptr) node->nextNode->prevNode = node->prevNode;
    nodes_.fetch_and(~kLocked, std::memory_order_release);
    return true;
  }

 protected:
  ~StateBase() override {
    // A state that never ended (a completion event nobody set) still owns its nodes' references.
    // The list is closed first, so that no removal starts on it while its nodes are told.
    const std::uintptr_t head = takeNodes();
    if ((head & kClosed) != 0) return;
    auto* node = reinterpret_cast<ContinuationNode*>(head & ~kFlags);
    while (node != nullptr) {
      ContinuationNode* next = node->nextNode;
      node->antecedentEnded(nullptr);
      node = next;
    }
  }

  // A state often holds the last reference to another: a step's callable that holds the task
  // before it, a value or an error that holds a task, steps of an event that was never set. So
  // deleting one state could delete the next from inside its destructor, and so on down a
  // chain: ten million links overflow any stack. Only the outermost delete on a thread deletes;
  // one nested inside it queues its state, linked through nextEnded_ (unused once the state has
  // no reference left), and the outer one works through the queue. The cost is a thread-local
  // flag and a second indirect call per deleted state, for a guarantee no caller can break.
  void destroy() const noexcept override {
    auto* self = const_cast<StateBase*>(this);  // nobody else sees it any more
    ThreadStates& dying = dyingStates_;
    if (dying.busy) {
      dying.states.pushFront(self);
      return;
    }
    dying.busy = true;
    delete self;
    while (StateBase* next = dying.states.popFront()) delete next;
    dying.busy = false;
  }

  void setError(std::exception_ptr error) noexcept { error_ = std::move(error); }

  // Ends the state: publishes the outcome, then tells the nodes in the order they were added.
  // Called once, by whoever owns the end of this state, holding a reference to it.
  //
  // Telling a node can end another state on the spot (a task waiting for the task its step
  // returned, a combination), and that one's nodes again: a loop written as a step that returns
  // the next turn's task would nest one call per turn and overflow the stack. So only the
  // outermost finish() on a thread tells nodes; one nested inside it queues its state on the
  // thread's list, with a reference, and the outer one works through the list. The outermost
  // one tells its own nodes straight from the list it took, under its caller's reference, so
  // the usual end, with nothing nested, pays for no queueing.
  void finish(Outcome outcome) noexcept {
    outcome_.store(outcome, std::memory_order_release);
    const std::uintptr_t taken = takeNodes();
    ContinuationNode* const ordered =
        IntrusiveList<ContinuationNode, &ContinuationNode::nextNode>::fromStack(
            reinterpret_cast<ContinuationNode*>(taken & ~kFlags))
            .front();
    if (ordered != nullptr) {
      ThreadStates& ended = endedStates_;
      if (ended.busy) {
        // Kept until told behind the closed mark, which any adder sees first and so never
        // follows.
        nodes_.store(reinterpret_cast<std::uintptr_t>(ordered) | kClosed,
                     std::memory_order_relaxed);
        addRef();  // the list's, until the nodes have been told
        ended.states.pushBack(this);
      } else {
        ended.busy = true;
        tell(ordered);
        while (StateBase* state = ended.states.popFront()) {
          state->tellQueuedNodes();
          state->release();
        }
        ended.busy = false;
      }
    }
    if ((taken & kWaited) != 0) outcome_.notify_all();
  }

  // Ends this state the way `other`, which has ended without a value, ended; null counts as
  // cancelled.
  void finishLike(const StateBase* other) noexcept {
    if (other != nullptr && other->outcome() == Outcome::faulted) {
      setError(other->error());
      finish(Outcome::faulted);
    } else {
      finish(Outcome::canceled);
    }
  }

 private:
  // Closes the list, once no removal holds it: the word as it was, its nodes the caller's.
  std::uintptr_t takeNodes() noexcept {
    std::uintptr_t word = nodes_.load(std::memory_order_acquire);
    for (int round = 0;; ++round) {
      if ((word & kLocked) == 0) {
        if (nodes_.compare_exchange_weak(word, kClosed, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
          return word;
        }
      } else {
        waitForLock(round);
        word = nodes_.load(std::memory_order_acquire);
      }
    }
  }

  // Takes the list's lock, unless the list is closed: the word as it was (with kClosed then).
  std::uintptr_t lockNodes() noexcept {
    std::uintptr_t word = nodes_.load(std::memory_order_acquire);
    for (int round = 0;; ++round) {
      if ((word & kClosed) != 0) return word;
      if ((word & kLocked) == 0) {
        if (nodes_.compare_exchange_weak(word, word | kLocked, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
          return word;
        }
      } else {
        waitForLock(round);
        word = nodes_.load(std::memory_order_acquire);
      }
    }
  }

  // Gives the nodes from `front` to the first one with a link back their links back, and that
  // one its new one.
  static void linkBack(ContinuationNode* front) noexcept {
    ContinuationNode* after = nullptr;
    for (ContinuationNode* node = front; node != nullptr; node = node->nextNode) {
      const bool known = node->prevNode != node;
      node->prevNode = after;
      if (known) return;
      after = node;
    }
  }

  // A removal holds the lock for a few stores, and never runs other code meanwhile, so a wait
  // for it spins with a pause; it sleeps only once the holder looks preempted, as a sleep costs
  // more than the whole hold.
  static void waitForLock(int round) noexcept {
    if (round < kLockSpins) {
      spinFor(std::chrono::nanoseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  static constexpr int kLockSpins = 200;

  // The nodes that a nested finish() kept in the list word, on the thread that ended the state.
  // Other threads only read the word, and take it as closed either way.
  void tellQueuedNodes() noexcept {
    const std::uintptr_t queued = nodes_.load(std::memory_order_relaxed);  // closed: never locked
    nodes_.store(kClosed, std::memory_order_relaxed);
    tell(reinterpret_cast<ContinuationNode*>(queued & ~kClosed));
  }

  void tell(ContinuationNode* node) noexcept {
    while (node != nullptr) {
      ContinuationNode* next = node->nextNode;
      node->antecedentEnded(this);
      node = next;
    }
  }

  // Set in nodes_ once the state has ended: the list takes no more nodes. Nodes are aligned, so
  // the low bit of a node's address is free for it; until the nodes have been told, the rest
  // of the word is their list, in the order they were added.
  static constexpr std::uintptr_t kClosed = 1;
  // Set in nodes_ by wait() before it sleeps, while the state has not ended.
  static constexpr std::uintptr_t kWaited = 2;
  // Set in nodes_ while a removal changes the list (removeContinuation); the state's end waits
  // for it, adders and wait() do not, as they change only the front and their flags.
  static constexpr std::uintptr_t kLocked = 4;
  static constexpr std::uintptr_t kFlags = kClosed | kWaited | kLocked;
  static_assert(alignof(ContinuationNode) > kFlags);

  std::atomic<Outcome> outcome_{Outcome::pending};
  // The nodes to tell, newest first, while the state has not ended (see kClosed, kWaited,
  // kLocked).
  mutable std::atomic<std::uintptr_t> nodes_{0};
  std::exception_ptr error_;
  // The link of that thread's list of ended states, and then, by the thread that lets go of
  // the last reference, of its list of states to delete.
  StateBase* nextEnded_ = nullptr;

  // A thread's own queue of states, and whether the outermost call that works through it is
  // running on the thread; value-initialised, so empty and not busy.
  struct ThreadStates {
    IntrusiveList<StateBase, &StateBase::nextEnded_> states;
    bool busy;
  };
  // The states that have ended on this thread and whose nodes are still to be told, while an
  // outer finish() on the same thread is telling its own, oldest first (see finish()).
  static inline constinit thread_local ThreadStates endedStates_{};
  // The states whose last reference went on this thread while it was inside the destructor of
  // another state, still to be deleted by the outermost delete on it, newest first (see
  // destroy()).
  static inline constinit thread_local ThreadStates dyingStates_{};
};

// A state with a result of type T.
template <class T>
class State : public StateBase {
 public:
  using StateBase::StateBase;

  // Only after the state has completed.
  [[nodiscard]] const T& value() const noexcept { return *value_; }

 protected:
  template <class U>
  void complete(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    value_.emplace(std::forward<U>(value));
    finish(Outcome::completed);
  }
  void completeLike(const State& other) { complete(other.value()); }

 private:
  std::optional<T> value_;
};

template <>
class State<void> : public StateBase {
 public:
  using StateBase::StateBase;

 protected:
  void complete() noexcept { finish(Outcome::completed); }
  void completeLike(const State&) noexcept { complete(); }
};

// The state of a task_completion_event and of the tasks made from it.
template <class T>
class EventState final : public State<T> {
 public:
  EventState() noexcept = default;

  // A value whose copy throws still ends the state, with that exception, so that no task of
  // the event waits forever; the caller gets the exception too.
  template <class... U>
  bool set(U&&... value) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    const RefPtr<EventState> self = RefPtr<EventState>::share(this);
    try {
      this->complete(std::forward<U>(value)...);
    } catch (...) {
      this->setError(std::current_exception());
      this->finish(Outcome::faulted);
      throw;
    }
    return true;
  }

  // A task_canceled ends the state cancelled, as it ends a body that throws it.
  bool setException(std::exception_ptr error) noexcept {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    const RefPtr<EventState> self = RefPtr<EventState>::share(this);
    if (isCancellation(error)) {
      this->finish(Outcome::canceled);
      return true;
    }
    this->setError(std::move(error));
    this->finish(Outcome::faulted);
    return true;
  }

 private:
  [[nodiscard]] static bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const task_canceled&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::atomic<bool> claimed_{false};
};

}  // namespace internal
}  // namespace Concurrency
