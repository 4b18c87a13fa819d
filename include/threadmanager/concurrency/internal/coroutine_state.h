#pragma once

// The machinery behind coroutine.h: the promise and frame of a coroutine that returns a task,
// the state it shares with the task's handles, and what its co_await does with a task.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/block_cache.h"
#include "threadmanager/concurrency/internal/function_state.h"
#include "threadmanager/concurrency/internal/platform.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/task_state.h"
#include "threadmanager/concurrency/internal/work_item.h"
#include "threadmanager/concurrency/task.h"

namespace Concurrency::internal {

// How a coroutine's body ended, taken out of its frame before the frame goes.
template <class T>
struct CoroutineEnd {
  std::optional<T> value;  // set when it returned
  std::exception_ptr error;
  bool canceled = false;
};
template <>
struct CoroutineEnd<void> {
  std::exception_ptr error;
  bool canceled = false;
};

// A coroutine's frame and the state of its task in one block, the header first, then the state,
// then the frame: they are made together and a waiting coroutine holds both, so one block saves a
// block and its header per coroutine. The frame goes at the final suspension and the state when
// its last handle goes; the block goes with the later of the two, counted in the header.
struct alignas(16) FrameBlock {
  std::atomic<std::uint32_t> owners;  // the frame, and the state once it is made
  std::size_t bytes;                  // the block's size, as allocated
};

// Where the frame starts in a block whose state is a `State`.
template <class State>
inline constexpr std::size_t kFrameOffset = (sizeof(FrameBlock) + sizeof(State) + 15) / 16 * 16;

// Lets go of one owner's share of the block: the last one frees it.
inline void releaseFrameBlock(FrameBlock* block) noexcept {
  if (block->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const std::size_t bytes = block->bytes;
    block->~FrameBlock();
    freeBlock(block, bytes);
  }
}

// The state of the task that a coroutine returns, and what runs its segments: a pool item that
// resumes the frame, a node in the list of the task it awaits, and a waiter in its token's list.
//
// One await at a time, so the node and the waiter are reused from one suspension to the next.
// Each suspension sets `winner_` back to nobody, then registers the waiter, then the node; the
// first of the two to claim `winner_` schedules the frame, the other lets its reference go.
// Reuse is safe because neither can still be registered from an earlier suspension when a new
// one registers: a node that won took the waiter out of the token's list first (or found that
// cancel() had taken it, and then the token is cancelled); once the token is cancelled no
// co_await registers again.
//
// A waiter that wins takes the node out of the awaited task's list at once, so that a task that
// ends late, or an event that is never set, keeps nothing of the coroutine. The awaited state
// may be let go meanwhile, and the frame holds no reference to it; but while the node is listed
// the state cannot go without telling it, so the node's antecedentEnded() waits while the
// waiter is taking it out (kUnlinking, kTellerWaits), and the state outlives the removal.
//
//   winner_       who moves it                    to
//   kRegistering  suspendOn(), once registered    kNobody
//                 the node                        kTaskEarly (suspendOn() resumes at once)
//                 the waiter                      kCancel (suspendOn() removes the node and
//                                                 resumes at once)
//   kTaskEarly    suspendOn()                     kTask
//   kNobody       the node                        kTask, and schedules the frame
//                 the waiter                      kUnlinking, then removes the node
//   kUnlinking    the waiter, done removing       kCancel, and schedules the frame
//                 the node, to wait for it        kTellerWaits (it sleeps on the word)
//   kTellerWaits  the waiter, done removing       kCancel, wakes the node's teller, and
//                                                 schedules the frame
//
// Segments run one after another, each handed over through the pool, so `handle_` and
// `started_` need no atomics: the pool's queues order each segment after the one before.
template <class T>
class CoroutineState final : public State<T>,
                             public WorkItem,
                             public ContinuationNode,
                             public CancelWaiter {
 public:
  // The segments are bodies of the scheduling group of the thread's innermost scope, if any, as
  // a create_task body made here would be.
  explicit CoroutineState(RefPtr<CancelState> token) noexcept
      : token_(std::move(token)), group_(RefPtr<BodyGroup>::share(currentBodyGroup)) {}

  // Made in its frame's block (TaskPromise), right after the block's header.
  static void operator delete(void* state, std::size_t) noexcept {
    releaseFrameBlock(static_cast<FrameBlock*>(state) - 1);
  }

  [[nodiscard]] bool cancellationRequested() const noexcept {
    return token_ && token_->isCanceled();
  }

  // From the initial suspension: the first segment runs as a pool item.
  void start(std::coroutine_handle<> handle) noexcept {
    handle_ = handle;
    this->addRef();  // the pool's
    schedule(this);
  }

  // From a co_await whose task has not ended: true once the frame is registered to resume
  // when `awaited` ends or the token is cancelled, false (resume now) when the token is
  // cancelled already, or either came while it registered. The frame may run on another thread
  // before this returns, so the caller touches nothing of it after true; the state itself is kept
  // here until the end. Throws std::bad_alloc, registered nowhere, when the token's registry cannot
  // be made.
  [[nodiscard]] bool suspendOn(StateBase& awaited) {
    const RefPtr<CoroutineState> self = RefPtr<CoroutineState>::share(this);
    winner_.store(kRegistering, std::memory_order_relaxed);
    awaited_ = &awaited;
    if (token_) {
      // The token's list's reference, handed back when the waiter is not listed; never the
      // last, since `self` holds another.
      this->addRef();
      bool added = false;
      try {
        added = addWaiter(*token_, *this);
      } catch (...) {
        this->release();
        throw;
      }
      if (!added) {
        this->release();
        return false;
      }
    }
    this->addRef();  // the awaited task's list's
    awaited.addContinuation(this);
    std::uint32_t seen = kRegistering;
    if (winner_.compare_exchange_strong(seen, kNobody, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return true;
    }
    // The task ended or the token was cancelled while this call registered: the frame goes on
    // now, and the claim handed this call its reference, which `self` outlives.
    if (seen == kTaskEarly) {
      winner_.store(kTask, std::memory_order_relaxed);
    } else if (awaited.removeContinuation(this)) {
      this->release();  // the list's: `awaited` is held here, so this call takes the node out
    }
    this->release();
    return false;
  }

  // After a suspension: the task that the frame awaited, with the reference that its node took,
  // or null when the token's cancellation resumed the frame or the awaited task vanished
  // unended (an event nobody set).
  [[nodiscard]] StateBase* takeAwaited() noexcept {
    awaited_ = nullptr;
    if (winner_.load(std::memory_order_relaxed) != kTask) return nullptr;
    return std::exchange(this->endedAntecedent, nullptr);
  }

  // From the final suspension, once the frame is gone.
  void end(CoroutineEnd<T>&& how) noexcept {
    if (how.error) {
      this->setError(std::move(how.error));
      this->finish(Outcome::faulted);
    } else if (how.canceled) {
      this->finish(Outcome::canceled);
    } else if constexpr (std::is_void_v<T>) {
      this->complete();
    } else {
      try {
        this->complete(std::move(*how.value));
      } catch (...) {
        this->setError(std::current_exception());
        this->finish(Outcome::faulted);
      }
    }
  }

  // A segment: the first one, or one after a suspension, under the coroutine's token for the
  // cancellation queries, which the scope puts back as it was for whatever the thread runs
  // next. A coroutine whose token was cancelled before it started never runs: its frame goes
  // (destroying the parameters it holds) and the task ends cancelled.
  void execute() noexcept override {
    const RefPtr<CoroutineState> self = RefPtr<CoroutineState>::adopt(this);  // the pool's
    const CurrentTokenScope scope(token_.get());
    if (!started_) {
      started_ = true;
      if (cancellationRequested()) {
        std::exchange(handle_, {}).destroy();
        this->finish(Outcome::canceled);
        return;
      }
    }
    handle_.resume();
  }

  // Every segment may run user code that blocks, so it counts as a body, until the token is
  // cancelled: then the segment starts by throwing task_canceled out of its co_await (or ends
  // the coroutine unrun), which is a step's work.
  [[nodiscard]] bool isBody() const noexcept override { return !cancellationRequested(); }

  [[nodiscard]] BodyGroup* bodyGroup() const noexcept override { return group_.get(); }

  // The awaited task has ended, or vanished unended (null).
  void antecedentEnded(StateBase* ended) noexcept override {
    const std::uint32_t seen = claim(kTask, kTaskEarly);
    if (seen != kNobody && seen != kRegistering) {
      // The waiter won; the state that tells this node stays until it has stopped reading it.
      if (seen != kCancel) awaitRemoval(seen);
      this->release();
      return;
    }
    if (ended != nullptr) ended->addRef();  // takeAwaited()'s
    this->endedAntecedent = ended;
    // Out of the token's list before the frame may suspend again and put the waiter back. If
    // cancel() has taken it already, it finds the claim taken and lets its reference go.
    if (token_ && removeWaiter(*token_, *this)) this->release();
    // The node's reference is the pool's now, or, during suspendOn(), that call's.
    if (seen == kNobody) schedule(this);
  }

  void tokenCanceled() noexcept override {
    const std::uint32_t seen = claim(kUnlinking, kCancel);
    if (seen == kRegistering) return;  // suspendOn() takes the node out, and this reference
    if (seen != kNobody) {
      this->release();
      return;
    }
    const bool removed = awaited_->removeContinuation(this);
    // Past this the awaited state may go. The wake names the word only: the teller may have
    // seen kCancel before it and let go of the state's last reference.
    if (winner_.exchange(kCancel, std::memory_order_acq_rel) == kTellerWaits) {
      futexWakeAddress(&winner_);
    }
    if (removed) this->release();  // the list's reference; never the last, the waiter holds one
    schedule(this);                // the waiter's reference is the pool's now
  }

 private:
  static constexpr std::uint32_t kNobody = 0;
  static constexpr std::uint32_t kTask = 1;
  static constexpr std::uint32_t kCancel = 2;
  static constexpr std::uint32_t kUnlinking = 3;
  static constexpr std::uint32_t kTellerWaits = 4;
  static constexpr std::uint32_t kRegistering = 5;
  static constexpr std::uint32_t kTaskEarly = 6;

  // Claims the frame while nobody has: as `open` after suspendOn() has registered, as `early`
  // while it still registers. What the word held: kNobody or kRegistering when claimed, else
  // what the other claim left.
  [[nodiscard]] std::uint32_t claim(std::uint32_t open, std::uint32_t early) noexcept {
    std::uint32_t seen = winner_.load(std::memory_order_acquire);
    for (;;) {
      if (seen != kNobody && seen != kRegistering) return seen;
      const std::uint32_t from = seen;
      if (winner_.compare_exchange_weak(seen, from == kNobody ? open : early,
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
        return from;
      }
    }
  }

  // Until the waiter has taken the node out of the awaited list or found it closed: it spins
  // briefly, as the removal is a few stores, then sleeps on the word.
  void awaitRemoval(std::uint32_t seen) noexcept {
    for (int round = 0; seen == kUnlinking && round < kRemovalSpins; ++round) {
      spinFor(std::chrono::nanoseconds(100));
      seen = winner_.load(std::memory_order_acquire);
    }
    while (seen != kCancel) {
      if (seen == kUnlinking &&
          !winner_.compare_exchange_strong(seen, kTellerWaits, std::memory_order_acquire,
                                           std::memory_order_acquire)) {
        continue;
      }
      futexWait(winner_, kTellerWaits);
      seen = winner_.load(std::memory_order_acquire);
    }
  }
  static constexpr int kRemovalSpins = 200;

  const RefPtr<CancelState> token_;
  const RefPtr<BodyGroup> group_;  // null for the pool's own
  std::coroutine_handle<> handle_;
  // The task this frame awaits, while it is suspended; no reference (see TaskAwaiter).
  StateBase* awaited_ = nullptr;
  bool started_ = false;
  std::atomic<std::uint32_t> winner_{kNobody};
};

// The token a coroutine runs under: the first cancellation_token or task_options among its
// arguments (the object, for a member function or a lambda, comes first and is neither), else
// the one of the task, step or segment running on the calling thread, none outside any.
template <class... Args>
[[nodiscard]] RefPtr<CancelState> coroutineToken(const Args&... args) noexcept {
  RefPtr<CancelState> token;
  bool given = false;
  [[maybe_unused]] const auto consider = [&](const auto& arg) {
    using Arg = std::remove_cvref_t<decltype(arg)>;
    if (given) return;
    if constexpr (std::is_same_v<Arg, cancellation_token>) {
      token = CancelAccess::state(arg);
      given = true;
    } else if constexpr (std::is_same_v<Arg, task_options>) {
      token = CancelAccess::state(arg.get_cancellation_token());
      given = true;
    }
  };
  (consider(args), ...);
  if (given) return token;
  // The running task keeps its token alive while it runs; this reference keeps it for the
  // coroutine.
  return RefPtr<CancelState>::share(const_cast<CancelState*>(currentCancelState));
}

// What a co_await of a task<U> in a coroutine of ours becomes. A co_await is a cancellation
// point: once the coroutine's token is cancelled, it throws task_canceled instead of waiting,
// and one that waits resumes with it as soon as the token is cancelled.
template <class T, class U>
class TaskAwaiter {
 public:
  TaskAwaiter(CoroutineState<T>& coroutine, task<U> awaited)
      : coroutine_(coroutine), awaited_(std::move(awaited)) {
    if (!TaskAccess<U>::state(awaited_))
      throw invalid_operation("co_await on an empty task handle");
  }

  [[nodiscard]] bool await_ready() const noexcept {
    return coroutine_.cancellationRequested() || awaited_.is_done();
  }

  // While suspended the frame holds no reference to the awaited task, so that one made from an
  // event that everybody else lets go unset vanishes, and resumes the frame, instead of keeping
  // it suspended for good.
  // Throws (into the coroutine, at the co_await) only what suspendOn() throws, before it
  // registers anything.
  bool await_suspend(std::coroutine_handle<>) {
    suspended_ = true;
    const task<U> awaited = std::move(awaited_);
    return coroutine_.suspendOn(*TaskAccess<U>::state(awaited));
  }

  U await_resume() {
    const task<U> outcome = suspended_ ? TaskAccess<U>::make(RefPtr<State<U>>::adopt(
                                             static_cast<State<U>*>(coroutine_.takeAwaited())))
                                       : std::move(awaited_);
    if (coroutine_.cancellationRequested() || !TaskAccess<U>::state(outcome)) throw task_canceled();
    return outcome.get();
  }

 private:
  CoroutineState<T>& coroutine_;
  task<U> awaited_;
  bool suspended_ = false;
};

template <class T>
class TaskPromise;

// What co_return takes: a value convertible to T, or nothing for task<void>.
template <class T>
class PromiseReturn {
 public:
  template <class V = T>
  requires std::is_convertible_v<V&&, T>
  void return_value(V&& value) { value_.emplace(std::forward<V>(value)); }

 protected:
  // Built in place, so that the value moves once, here, where a move that throws fails the task.
  [[nodiscard]] CoroutineEnd<T> ending(std::exception_ptr error, bool canceled) noexcept {
    CoroutineEnd<T> how{std::nullopt, std::move(error), canceled};
    if (how.error || how.canceled || !value_) return how;
    try {
      how.value.emplace(std::move(*value_));
    } catch (...) {
      how.error = std::current_exception();
    }
    return how;
  }

 private:
  std::optional<T> value_;
};

template <>
class PromiseReturn<void> {
 public:
  void return_void() noexcept {}

 protected:
  [[nodiscard]] static CoroutineEnd<void> ending(std::exception_ptr error, bool canceled) noexcept {
    return {std::move(error), canceled};
  }
};

// The promise of a coroutine that returns task<T>. The frame holds one reference to the task's
// state until the final suspension, where the frame is destroyed (the body's locals are gone
// already, the parameters go with it) and only then the task ends: a waiter that sees the end
// sees everything the coroutine held released.
template <class T>
class TaskPromise : public PromiseReturn<T> {
 public:
  template <class... Args>
  explicit TaskPromise(const Args&... args)
      : state_(RefPtr<CoroutineState<T>>::adopt(makeState(coroutineToken(args...)))) {}

  // The frame, after room for the task's state (FrameBlock).
  static void* operator new(std::size_t size) {
    const std::size_t bytes = kFrameOffset<CoroutineState<T>> + size;
    void* block = allocateBlock(bytes);
    ::new (block) FrameBlock{{1}, bytes};
    return static_cast<std::byte*>(block) + kFrameOffset<CoroutineState<T>>;
  }
  static void operator delete(void* frame, std::size_t) noexcept {
    releaseFrameBlock(frameBlock(frame));
  }

  TaskPromise(const TaskPromise&) = delete;
  TaskPromise& operator=(const TaskPromise&) = delete;
  ~TaskPromise() = default;

  task<T> get_return_object() noexcept { return TaskAccess<T>::make(RefPtr<State<T>>(state_)); }

  // The first segment runs as a pool item, never inside the call.
  auto initial_suspend() noexcept {
    struct Start {
      CoroutineState<T>& state;
      [[nodiscard]] bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> handle) const noexcept { state.start(handle); }
      void await_resume() const noexcept {}
    };
    return Start{*state_};
  }

  auto final_suspend() noexcept {
    struct End {
      [[nodiscard]] bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<TaskPromise> handle) const noexcept {
        handle.promise().endIn(handle);
      }
      void await_resume() const noexcept {}
    };
    return End{};
  }

  void unhandled_exception() noexcept {
    try {
      throw;
    } catch (const task_canceled&) {
      canceled_ = true;
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  template <class U>
  [[nodiscard]] TaskAwaiter<T, U> await_transform(const task<U>& awaited) {
    return TaskAwaiter<T, U>(*state_, awaited);
  }
  template <class U>
  [[nodiscard]] TaskAwaiter<T, U> await_transform(task<U>&& awaited) {
    return TaskAwaiter<T, U>(*state_, std::move(awaited));
  }

  // Only tasks: anything else would resume the frame on some thread of its own, outside the
  // coroutine's token and outside the pool's count of bodies.
  template <class A>
  requires(!Unwrapped<std::remove_cvref_t<A>>::isTask) void await_transform(A&&) = delete;

 private:
  static FrameBlock* frameBlock(void* frame) noexcept {
    return std::launder(reinterpret_cast<FrameBlock*>(static_cast<std::byte*>(frame) -
                                                      kFrameOffset<CoroutineState<T>>));
  }

  // The state, in the room before this promise's frame.
  CoroutineState<T>* makeState(RefPtr<CancelState> token) noexcept {
    FrameBlock* block =
        frameBlock(std::coroutine_handle<TaskPromise>::from_promise(*this).address());
    block->owners.fetch_add(1, std::memory_order_relaxed);  // the state's
    return ::new (static_cast<void*>(block + 1)) CoroutineState<T>(std::move(token));
  }

  void endIn(std::coroutine_handle<TaskPromise> handle) noexcept {
    const RefPtr<CoroutineState<T>> state = std::move(state_);
    CoroutineEnd<T> how = this->ending(std::move(error_), canceled_);
    handle.destroy();  // `this` with it
    state->end(std::move(how));
  }

  RefPtr<CoroutineState<T>> state_;
  std::exception_ptr error_;
  bool canceled_ = false;
};

}  // namespace Concurrency::internal

namespace std {
template <class T, class... Args>
struct coroutine_traits<Concurrency::task<T>, Args...> {
  using promise_type = Concurrency::internal::TaskPromise<T>;
};
}  // namespace std
