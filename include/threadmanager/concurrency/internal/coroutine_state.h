#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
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

// The state of the task that a coroutine returns, and what runs its segments: a pool item that
// resumes the frame, a node in the list of the task it awaits, and a waiter in its token's list.
//
// One await at a time, so the node and the waiter are reused from one suspension to the next.
// Each suspension sets `winner_` back to nobody, then registers the waiter, then the node; the
// first of the two to claim `winner_` schedules the frame, the other lets its reference go.
// Reuse is safe because neither can still be registered from an earlier suspension when a new
// one registers: a node that won took the waiter out of the token's list first (or found that
// cancel() had taken it, and then the token is cancelled); a waiter that won leaves the node in
// the awaited task's list, but once the token is cancelled no co_await registers again.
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
  // cancelled already. The frame may run on another thread before this returns, so the caller
  // touches nothing of it after true; the state itself is kept here until the end. Throws
  // std::bad_alloc, registered nowhere, when the token's registry cannot be made.
  [[nodiscard]] bool suspendOn(StateBase& awaited) {
    const RefPtr<CoroutineState> self = RefPtr<CoroutineState>::share(this);
    winner_.store(kNobody, std::memory_order_relaxed);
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
    return true;
  }

  // After a suspension: the task that the frame awaited, with the reference that its node took,
  // or null when the token's cancellation resumed the frame or the awaited task vanished
  // unended (an event nobody set).
  [[nodiscard]] StateBase* takeAwaited() noexcept {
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
    if (!claim(kTask)) {
      this->release();
      return;
    }
    if (ended != nullptr) ended->addRef();  // takeAwaited()'s
    this->endedAntecedent = ended;
    // Out of the token's list before the frame may suspend again and put the waiter back. If
    // cancel() has taken it already, it finds the claim taken and lets its reference go.
    if (token_ && removeWaiter(*token_, *this)) this->release();
    schedule(this);  // the node's reference is the pool's now
  }

  void tokenCanceled() noexcept override {
    if (!claim(kCancel)) {
      this->release();
      return;
    }
    schedule(this);  // the waiter's reference is the pool's now
  }

 private:
  static constexpr std::uint8_t kNobody = 0;
  static constexpr std::uint8_t kTask = 1;
  static constexpr std::uint8_t kCancel = 2;

  [[nodiscard]] bool claim(std::uint8_t who) noexcept {
    std::uint8_t expected = kNobody;
    return winner_.compare_exchange_strong(expected, who, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  }

  const RefPtr<CancelState> token_;
  const RefPtr<BodyGroup> group_;  // null for the pool's own
  std::coroutine_handle<> handle_;
  bool started_ = false;
  std::atomic<std::uint8_t> winner_{kNobody};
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
      : state_(RefPtr<CoroutineState<T>>::adopt(new CoroutineState<T>(coroutineToken(args...)))) {}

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
