#pragma once

// The states of tasks that run code: a task body, or a continuation of another task's state,
// each a pool item that runs its callable and ends with what it returns (FunctionState), with
// what running one needs (the current token's scope, the unwrapping of a returned task).
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/block_cache.h"
#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/task_state.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency {

template <class T>
class task;

namespace internal {

// Marks the running task's token as the current one for is_task_cancellation_requested().
class CurrentTokenScope {
 public:
  explicit CurrentTokenScope(const CancelState* token) noexcept
      : previous_(std::exchange(currentCancelState, token)) {}
  CurrentTokenScope(const CurrentTokenScope&) = delete;
  CurrentTokenScope& operator=(const CurrentTokenScope&) = delete;
  ~CurrentTokenScope() { currentCancelState = previous_; }

 private:
  const CancelState* previous_;
};

template <class R>
struct Unwrapped {
  using type = R;
  static constexpr bool isTask = false;
};
template <class U>
struct Unwrapped<task<U>> {
  using type = U;
  static constexpr bool isTask = true;
};

struct NoAntecedent {};

// A task body (A = NoAntecedent) or a continuation of a State<A>: runs `F` as a pool item of
// its own and ends with its result. When F returns a task, this state ends the way that task
// ends. R is what F returns; the state's result type is R unwrapped. A value-based continuation
// runs F with the antecedent's value, and only once it has completed; a task-based one
// (TaskBased) runs F with a handle to the antecedent, however it ended.
template <class R, class A, class F, bool TaskBased = false>
class FunctionState final : public State<typename Unwrapped<R>::type>,
                            public WorkItem,
                            public ContinuationNode {
  using Result = typename Unwrapped<R>::type;
  using Base = State<Result>;

 public:
  FunctionState(F func, RefPtr<CancelState> token)
      : token_(std::move(token)), func_(std::in_place, std::move(func)) {
    if constexpr (kIsBody) group_ = RefPtr<BodyGroup>::share(currentBodyGroup);
  }

  // Bodies and steps are the states made and freed at the highest rate, most often made on one
  // thread and freed on another. Their blocks take whole cache lines: a block that shares a
  // line with its neighbour makes the allocating thread stall on the free blocks that the
  // pool's threads hand back. The over-aligned forms stay the base's.
  using RefCounted::operator new;
  using RefCounted::operator delete;
  static void* operator new(std::size_t size) { return allocateBlock(wholeLines(size)); }
  static void operator delete(void* block, std::size_t size) noexcept {
    freeBlock(block, wholeLines(size));
  }

  // Continuation: the antecedent's list holds a reference to this state until it ends.
  void watch(StateBase& antecedent) noexcept {
    this->addRef();
    antecedent.addContinuation(this);
  }

  void antecedentEnded(StateBase* ended) noexcept override {
    if (ended != nullptr && !awaitingInner()) {
      // Keep the antecedent for its result, with a reference of its own that execute() takes
      // over; the node's reference to this state now belongs to the pool.
      ended->addRef();
      this->endedAntecedent = ended;
      schedule(this);
      return;
    }
    // The task that F returned has ended (or the antecedent vanished unended): end the same way.
    const RefPtr<Base> self = RefPtr<Base>::adopt(this);
    func_.reset();  // a step whose antecedent vanished never runs
    if (ended == nullptr || ended->outcome() != Outcome::completed) {
      this->finishLike(ended);
      return;
    }
    try {
      this->completeLike(static_cast<State<Result>&>(*ended));
    } catch (...) {
      this->setError(std::current_exception());
      this->finish(Outcome::faulted);
    }
  }

  void execute() noexcept override {
    const RefPtr<Base> self = RefPtr<Base>::adopt(this);  // the pool's reference
    if constexpr (TaskBased) {
      auto antecedent = RefPtr<State<A>>::adopt(
          static_cast<State<A>*>(std::exchange(this->endedAntecedent, nullptr)));
      run([&] { return (*func_)(TaskAccess<A>::make(std::move(antecedent))); });
    } else if constexpr (!std::is_same_v<A, NoAntecedent>) {
      const auto antecedent = RefPtr<State<A>>::adopt(
          static_cast<State<A>*>(std::exchange(this->endedAntecedent, nullptr)));
      if (antecedent->outcome() != Outcome::completed) {
        func_.reset();
        this->finishLike(antecedent.get());
        return;
      }
      run([&] {
        if constexpr (std::is_void_v<A>) {
          return (*func_)();
        } else {
          return (*func_)(antecedent->value());
        }
      });
    } else {
      run([&] { return (*func_)(); });
    }
  }

  // A body whose token is not cancelled yet: running it may hold its thread for as long as the
  // body likes. Once the token is cancelled the body would end unrun, which any thread may do.
  [[nodiscard]] bool isBody() const noexcept override { return kIsBody && !tokenCanceled(); }

  [[nodiscard]] BodyGroup* bodyGroup() const noexcept override {
    if constexpr (kIsBody) {
      return group_.get();
    } else {
      return nullptr;
    }
  }

 private:
  [[nodiscard]] bool tokenCanceled() const noexcept { return token_ && token_->isCanceled(); }
  [[nodiscard]] bool awaitingInner() const noexcept {
    if constexpr (Unwrapped<R>::isTask) {
      return awaitingInner_;
    } else {
      return false;
    }
  }

  // The callable goes as soon as it has run or been skipped, before the state ends: whatever it
  // holds (often the handle of the task before it, in a chain) is let go then, not when the
  // last handle to this state goes, so that a waiter that sees the end sees it released, and
  // freeing a long chain frees one state at a time instead of each freeing the one before it
  // from inside its own destructor.
  template <class Call>
  void run(Call&& call) noexcept {
    if (tokenCanceled()) {
      func_.reset();
      this->finish(Outcome::canceled);
      return;
    }
    try {
      CurrentTokenScope scope(token_.get());
      if constexpr (Unwrapped<R>::isTask) {
        R inner = call();
        func_.reset();
        const auto& innerState = TaskAccess<Result>::state(inner);
        if (!innerState) throw invalid_operation("a continuation returned an empty task");
        awaitingInner_ = true;
        this->addRef();
        innerState->addContinuation(this);
      } else if constexpr (std::is_void_v<R>) {
        call();
        func_.reset();
        this->complete();
      } else {
        Result result = call();
        func_.reset();
        this->complete(std::move(result));
      }
    } catch (const task_canceled&) {
      func_.reset();
      this->finish(Outcome::canceled);
    } catch (...) {
      func_.reset();
      this->setError(std::current_exception());
      this->finish(Outcome::faulted);
    }
  }

  static constexpr std::size_t wholeLines(std::size_t size) noexcept {
    constexpr std::size_t kLine = 64;
    return (size + kBlockHeaderBytes + kLine - 1) / kLine * kLine - kBlockHeaderBytes;
  }

  struct NeverAwaits {};
  struct NoGroup {};
  static constexpr bool kIsBody = std::is_same_v<A, NoAntecedent>;

  const RefPtr<CancelState> token_;
  // A body's group (scheduling_group), null for the pool's own; steps have none.
  [[no_unique_address]] std::conditional_t<kIsBody, RefPtr<BodyGroup>, NoGroup> group_;
  std::optional<F> func_;
  // Whether the step has run and this state now waits for the task it returned. Only a step
  // that returns a task has the flag; the others spare the word it would pad to.
  [[no_unique_address]] std::conditional_t<Unwrapped<R>::isTask, bool, NeverAwaits>
      awaitingInner_{};
};

}  // namespace internal
}  // namespace Concurrency
