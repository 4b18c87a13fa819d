#pragma once

// Tasks and continuations: task<T>, the handle of a result to come; create_task, then(),
// completion events, and the combinations when_all, when_any, && and ||.

#include <concepts>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/callable.h"
#include "threadmanager/concurrency/internal/combinations.h"
#include "threadmanager/concurrency/internal/function_state.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/task_state.h"

namespace Concurrency {

// How a waited-for task ended without an error.
enum class task_status { completed, canceled };

// Options of a task or continuation: the cancellation token it is tied to. The default has
// none, and a continuation does not inherit its antecedent's token.
class task_options {
 public:
  task_options() noexcept = default;
  explicit task_options(cancellation_token token) noexcept : token_(std::move(token)) {}

  [[nodiscard]] const cancellation_token& get_cancellation_token() const noexcept { return token_; }

 private:
  cancellation_token token_ = cancellation_token::none();
};

template <class T>
class task_completion_event;

// A handle to an asynchronous operation that ends once with a value of type T (or none, for
// void), cancelled, or with an exception.
//
// Running: a body given to create_task and each step given to then() runs once as a pool item
// of its own, never inside the call that ended its antecedent (not inside set(), cancel(), or
// another task's end). A step runs only if its antecedent completed with a value and the
// step's own token was not cancelled before it started; otherwise it ends as the antecedent
// did (cancelled, or carrying its exception), or cancelled. A body whose token is cancelled
// before it starts never runs and ends cancelled; one that returns completes, even when its
// token was cancelled meanwhile; one that throws task_canceled ends cancelled; one that throws
// anything else ends carrying that exception. A step that returns a task<U> yields a task<U>
// that ends the way the returned task ends.
//
// Blocking: a body may block or poll for its cancellation for as long as it likes, but only a
// bounded number of bodies of one scheduling_group run at once (its max_concurrent_bodies());
// the bodies beyond it wait for a thread, oldest first, and one whose token is cancelled
// meanwhile ends unrun without waiting any longer. Bodies of other groups do not wait behind
// them. Steps (continuations) and timer deliveries never wait for bodies to end, and bodies never
// wait for steps: each has threads that run nothing of the other, so a timeout reaches its body
// however many bodies block, and bodies find threads however many steps block. Steps are meant
// to be short: a step that blocks holds one of the steps' threads, and a body that waits for more
// bodies of its group than the bound allows may wait for good.
//
// Callables: a body or step is destroyed as soon as it has run or been skipped, before its task
// ends; what it captured is released by the time a waiter sees the end.
//
// Errors: an exception kept in a task that nobody retrieves with get() or wait() is dropped
// silently when the last handle goes; it never aborts the process.
//
// Thread safety: distinct objects, safe. Shared objects: every const operation is safe from
// any thread at the same time; assignment needs exclusive access, like any value.
//
// Lifetime: handles share one state. A running chain keeps itself alive until it ends whether
// or not any handle to it remains; dropping handles neither cancels nor waits.
//
// Coroutines: a function returning task<T> may co_await tasks and co_return its value; see
// coroutine.h for where it runs and how cancellation reaches it.
template <class T>
class task {
 public:
  using result_type = T;

  // An empty handle; every operation but assignment and comparison throws invalid_operation.
  task() noexcept = default;

  // The task that completes when `event` is set.
  explicit task(const task_completion_event<T>& event);

  // Adds a step that runs after this task completes with a value: with no argument for
  // task<void>, with the value for any other task. The result follows what the step returns.
  // A step that takes a task<T> instead runs once this task has ended, however it ended, and is
  // given a handle to it (wait() or get() on it returns at once, with the outcome). An empty
  // step (an empty std::function, a null function pointer) throws std::invalid_argument here.
  template <class F>
  auto then(F&& step, const task_options& options = task_options()) const;

  // True once the task has completed, been cancelled or failed. Never blocks.
  [[nodiscard]] bool is_done() const { return checked().isDone(); }

  // Blocks until the task has ended; rethrows its exception if it failed. On a pool thread
  // this holds that thread; the pool adds threads while all of them are held.
  task_status wait() const;

  // Waits, then returns the value; throws task_canceled if the task was cancelled, or its
  // exception if it failed.
  T get() const;

  friend bool operator==(const task& a, const task& b) noexcept { return a.state_ == b.state_; }

 private:
  friend struct internal::TaskAccess<T>;

  explicit task(internal::RefPtr<internal::State<T>> state) noexcept : state_(std::move(state)) {}

  [[nodiscard]] internal::State<T>& checked() const {
    if (!state_) throw invalid_operation("operation on an empty task handle");
    return *state_;
  }

  internal::RefPtr<internal::State<T>> state_;
};

// Runs `body` as a pool item, tied to the options' token, in the scheduling group of the
// thread's innermost scheduling_group::scope, if any. The task's type follows what the body
// returns (a body returning task<U> gives a task<U> that ends as that one ends). An empty body
// (an empty std::function, a null function pointer) throws std::invalid_argument at once, and
// nothing is scheduled. Throws std::system_error, and runs nothing, when the pool cannot make a
// single thread.
template <internal::NullaryCallable F>
auto create_task(F&& body, const task_options& options = task_options());

// The producer side of a task: set() completes every task made from the event, once.
//
// Thread safety: every operation is safe from any thread; copies share one event. The first
// set() or set_exception() wins and returns true; later ones return false and change nothing.
// A set(value) whose copy of the value throws rethrows that exception, and the tasks end
// carrying it.
// Continuations of the tasks run on the pool, never inside set().
//
// Lifetime: the event and the tasks made from it share one state. A task made from an event
// that nobody set never ends while any copy of the event or any such task remains; once the
// last of them goes, the steps and combinations waiting on it end cancelled, and nothing of it
// is left behind.
template <class T>
class task_completion_event {
 public:
  task_completion_event() : state_(internal::makeRef<internal::EventState<T>>()) {}
  // Copies share the event. No move, so that no event is ever without a state.
  task_completion_event(const task_completion_event&) = default;
  task_completion_event& operator=(const task_completion_event&) = default;
  ~task_completion_event() = default;

  bool set() const requires std::is_void_v<T> { return state_->set(); }

  template <std::convertible_to<T> U>
  bool set(U&& value) const {
    return state_->set(std::forward<U>(value));
  }

  // Ends the event's tasks carrying `error`; a task_canceled ends them cancelled, as a body
  // that throws it ends. False, changing nothing, once the event has been set.
  bool set_exception(std::exception_ptr error) const noexcept {
    return state_->setException(std::move(error));
  }

 private:
  friend class task<T>;
  internal::RefPtr<internal::EventState<T>> state_;
};

// The task of `event`: task<T>(event).
template <class T>
[[nodiscard]] task<T> create_task(const task_completion_event<T>& event);

// The task that ends with the value of whichever of the two completes first. An input that
// fails or is cancelled does not end it; when neither completes, it ends with the exception
// of the first input that failed, or cancelled if both were cancelled.
template <internal::NonVoid T>
[[nodiscard]] task<T> operator||(const task<T>& left, const task<T>& right);

// The task that completes once either of the two completes, by the same rules as operator||
// on two task<T>: an input that fails or is cancelled does not end it; when neither completes,
// it ends with the exception of the first input that failed, or cancelled if both were.
[[nodiscard]] task<void> operator||(const task<void>& left, const task<void>& right);

// Combinations of many tasks. Each returns a new task at once: it never blocks, and never
// cancels or waits for its inputs, which run on as they would. A range or pair that holds an
// empty handle throws invalid_operation before anything is combined. Inputs may be shared by
// several combinations, and may have ended already.

// The task that completes once every task in [first, last) has completed: with their values,
// in the order of the range, for inputs of task<T> (a std::vector<T>); with none for task<void>.
// It ends as soon as one input ends without a value, the way that input ended: carrying its
// exception if it failed, cancelled if it was cancelled. The inputs still running then go on,
// and how they end is not looked at. An empty range gives a task that has completed already.
template <internal::TaskIterator Iterator>
[[nodiscard]] auto when_all(Iterator first, Iterator last);

// when_all of the two: a task<std::vector<T>> of {left's value, right's value}, or a task<void>.
template <class T>
[[nodiscard]] task<typename internal::AllResult<T>::type> operator&&(const task<T>& left,
                                                                     const task<T>& right);

// The task that completes with the first task in [first, last) to complete: with that input's
// index in the range for inputs of task<void> (a std::size_t), with its value and index for
// inputs of task<T> (a std::pair<T, std::size_t>). An input that fails or is cancelled does not
// end it; once every input has ended without a value, it ends carrying the exception of the
// first input that failed, or cancelled if all were cancelled: the rules of operator||. An
// empty range, which could never complete, throws std::invalid_argument.
template <internal::TaskIterator Iterator>
[[nodiscard]] auto when_any(Iterator first, Iterator last);

// Cancels `source` once `t` has ended, however it ended, and returns `t`. For a combination
// whose inputs were created with tokens of `source` (or of sources linked to it): the inputs
// still running when it is decided, the losers of an operator|| or when_any, the rest of an
// operator&& or when_all that failed, are told to stop, and those still waiting for a thread
// end unrun. The source's callbacks then run on a pool thread, never inside the call that ended
// `t`. To cancel only the losers of an inner combination, give it a source of its own, linked
// to the outer one:
//   auto all = cancellation_token_source::create_linked_source(get_current_task_token());
//   auto any = cancellation_token_source::create_linked_source(all.get_token());
//   auto quote = cancel_when_done(
//       primary(all.get_token()) &&
//           cancel_when_done(secondary(any.get_token()) || legacy(any.get_token()), any),
//       all);
// An empty handle throws invalid_operation, and nothing is cancelled.
template <class T>
task<T> cancel_when_done(const task<T>& t, const cancellation_token_source& source);

namespace internal {

// The layer's own access to a task's state, which users never see: making a handle of a state,
// and reading the state of a handle (null for an empty one).
template <class T>
struct TaskAccess {
  [[nodiscard]] static task<T> make(RefPtr<State<T>> state) noexcept {
    return task<T>(std::move(state));
  }
  [[nodiscard]] static const RefPtr<State<T>>& state(const task<T>& t) noexcept { return t.state_; }
};

// Whether a step of task<T> takes the antecedent task (task-based) rather than its value.
template <class T, class Step>
inline constexpr bool takesTask =
    std::is_invocable_v<Step&, task<T>> && !std::is_invocable_v<Step&, const T&>;
template <class Step>
inline constexpr bool takesTask<void, Step> =
    std::is_invocable_v<Step&, task<void>> && !std::is_invocable_v<Step&>;

template <class T, class Step>
struct StepCall {
  static_assert(takesTask<T, Step> || std::is_invocable_v<Step&, const T&>,
                "a continuation of task<T> takes the antecedent's value or the task");
  using type =
      std::invoke_result_t<Step&, std::conditional_t<takesTask<T, Step>, task<T>, const T&>>;
};
template <class Step, bool TaskBased = takesTask<void, Step>>
struct VoidStepCall {
  static_assert(std::is_invocable_v<Step&>,
                "a continuation of task<void> takes no argument or the task");
  using type = std::invoke_result_t<Step&>;
};
template <class Step>
struct VoidStepCall<Step, true> {
  using type = std::invoke_result_t<Step&, task<void>>;
};
template <class Step>
struct StepCall<void, Step> : VoidStepCall<Step> {};

// The state that then() makes for a step of task<T>, and the type of the task it gives.
template <class T, class Step>
using StepState = FunctionState<typename StepCall<T, Step>::type, T, Step, takesTask<T, Step>>;
template <class T, class Step>
using StepResult = typename Unwrapped<typename StepCall<T, Step>::type>::type;

}  // namespace internal

template <class T>
task_status task<T>::wait() const {
  const internal::State<T>& state = checked();
  state.wait();
  if (state.outcome() == internal::Outcome::faulted) std::rethrow_exception(state.error());
  return state.outcome() == internal::Outcome::completed ? task_status::completed
                                                         : task_status::canceled;
}

template <class T>
T task<T>::get() const {
  if (wait() == task_status::canceled) throw task_canceled();
  if constexpr (!std::is_void_v<T>) return state_->value();
}

template <class T>
template <class F>
auto task<T>::then(F&& step, const task_options& options) const {
  using Step = std::decay_t<F>;
  using Result = internal::StepResult<T, Step>;
  internal::State<T>& antecedent = checked();
  internal::refuseEmpty(step, "then() of an empty callable");
  internal::requireScheduler();
  auto* state = new internal::StepState<T, Step>(
      std::forward<F>(step), internal::CancelAccess::state(options.get_cancellation_token()));
  task<Result> result =
      internal::TaskAccess<Result>::make(internal::RefPtr<internal::State<Result>>::adopt(state));
  state->watch(antecedent);
  return result;
}

template <internal::NullaryCallable F>
auto create_task(F&& body, const task_options& options) {
  using Body = std::decay_t<F>;
  using R = std::invoke_result_t<Body&>;
  using Result = typename internal::Unwrapped<R>::type;
  internal::refuseEmpty(body, "create_task of an empty callable");
  internal::requireScheduler();
  auto* state = new internal::FunctionState<R, internal::NoAntecedent, Body>(
      std::forward<F>(body), internal::CancelAccess::state(options.get_cancellation_token()));
  task<Result> result =
      internal::TaskAccess<Result>::make(internal::RefPtr<internal::State<Result>>::adopt(state));
  state->addRef();  // the pool's reference
  internal::schedule(state);
  return result;
}

template <class T>
task<T>::task(const task_completion_event<T>& event) : state_(event.state_) {}

template <class T>
task<T> create_task(const task_completion_event<T>& event) {
  return task<T>(event);
}

template <internal::NonVoid T>
task<T> operator||(const task<T>& left, const task<T>& right) {
  const auto& leftState = internal::TaskAccess<T>::state(left);
  const auto& rightState = internal::TaskAccess<T>::state(right);
  if (!leftState || !rightState) throw invalid_operation("operator|| on an empty task");
  auto* state = new internal::WhenAnyState<T>();
  task<T> result =
      internal::TaskAccess<T>::make(internal::RefPtr<internal::State<T>>::adopt(state));
  state->watch(*leftState, *rightState);
  return result;
}

inline task<void> operator||(const task<void>& left, const task<void>& right) {
  const task<void> both[] = {left, right};
  return internal::combine<internal::WhenAnyOfState<void, internal::IndexFree>>(
      internal::inputStates(std::begin(both), std::end(both), "operator|| on an empty task"));
}

template <internal::TaskIterator Iterator>
auto when_all(Iterator first, Iterator last) {
  using T = typename std::iter_value_t<Iterator>::result_type;
  return internal::combine<internal::WhenAllState<T>>(
      internal::inputStates(first, last, "when_all of an empty task handle"));
}

template <class T>
task<typename internal::AllResult<T>::type> operator&&(const task<T>& left, const task<T>& right) {
  const task<T> both[] = {left, right};
  return when_all(std::begin(both), std::end(both));
}

template <internal::TaskIterator Iterator>
auto when_any(Iterator first, Iterator last) {
  using T = typename std::iter_value_t<Iterator>::result_type;
  auto inputs = internal::inputStates(first, last, "when_any of an empty task handle");
  if (inputs.empty()) throw std::invalid_argument("when_any of an empty range");
  return internal::combine<internal::WhenAnyOfState<T>>(std::move(inputs));
}

template <class T>
task<T> cancel_when_done(const task<T>& t, const cancellation_token_source& source) {
  const auto& state = internal::TaskAccess<T>::state(t);
  if (!state) throw invalid_operation("cancel_when_done of an empty task handle");
  state->addContinuation(new internal::CancelAtEnd(internal::CancelAccess::state(source)));
  return t;
}

}  // namespace Concurrency
