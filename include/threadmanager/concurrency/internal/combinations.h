#pragma once

// The states that combine tasks: when_all and when_any of many tasks, operator&& and operator||
// of two, and the node behind cancel_when_done().
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"
#include "threadmanager/concurrency/internal/task_state.h"

namespace Concurrency {

template <class T>
class task;

namespace internal {

template <class V>
inline constexpr bool isTask = false;
template <class T>
inline constexpr bool isTask<task<T>> = true;

// An iterator over task handles, as the combinations of many tasks take.
template <class Iterator>
concept TaskIterator = std::forward_iterator<Iterator> && isTask<std::iter_value_t<Iterator>>;

// A result type other than void, for the combinations that hand on an input's value.
template <class T>
concept NonVoid = !std::is_void_v<T>;

// The states of the tasks in [first, last), each with a reference for the duration of the
// call; throws invalid_operation, before anything is combined, if a handle is empty.
template <class Iterator>
[[nodiscard]] std::vector<RefPtr<StateBase>> inputStates(Iterator first, Iterator last,
                                                         const char* call) {
  std::vector<RefPtr<StateBase>> inputs;
  if constexpr (std::sized_sentinel_for<Iterator, Iterator>) {
    inputs.reserve(static_cast<std::size_t>(last - first));
  }
  for (; first != last; ++first) {
    RefPtr<StateBase> input =
        TaskAccess<typename std::iter_value_t<Iterator>::result_type>::state(*first);
    if (!input) throw invalid_operation(call);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Makes the combination S of `inputs` (WhenAllState, WhenAnyOfState) and returns its task.
template <class S>
[[nodiscard]] auto combine(std::vector<RefPtr<StateBase>> inputs) {
  auto* state = new S(inputs.size());
  using Result = typename S::result_type;
  task<Result> result = TaskAccess<Result>::make(RefPtr<State<Result>>::adopt(state));
  state->watch(inputs.data());
  return result;
}

// The node that a combination of many tasks puts in the list of one of its inputs. The arms of
// one combination sit in one array, so an arm's place in it is the index of its input.
template <class Owner>
class CombinedArm final : public ContinuationNode {
 public:
  CombinedArm() = default;
  virtual ~CombinedArm() = default;

  void antecedentEnded(StateBase* ended) noexcept override { owner->armEnded(*this, ended); }

  Owner* owner = nullptr;
};

// What when_all gives for inputs of type T.
template <class T>
struct AllResult {
  using type = std::vector<T>;
};
template <>
struct AllResult<void> {
  using type = void;
};

// The base of a combination of `count` inputs: the arms, and the references they hold. Each
// arm holds one reference to the combination from watch() until its input has ended and told it.
template <class Derived, class R>
class Combination : public State<R> {
 public:
  using result_type = R;

 protected:
  using Arm = CombinedArm<Derived>;

  explicit Combination(std::size_t count) : arms_(new Arm[count]), count_(count) {}

  // `inputs` are the states of the `count` inputs, in order.
  void watchAll(const RefPtr<StateBase>* inputs) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      arms_[i].owner = static_cast<Derived*>(this);
      this->addRef();
      inputs[i]->addContinuation(&arms_[i]);
    }
  }

  [[nodiscard]] std::size_t indexOf(const Arm& arm) const noexcept {
    return static_cast<std::size_t>(&arm - arms_.get());
  }
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] Arm& arm(std::size_t index) const noexcept { return arms_[index]; }

  // Whether this call is the one that ends the combination: true once, for the first caller.
  [[nodiscard]] bool claimEnd() noexcept {
    return !decided_.exchange(true, std::memory_order_acq_rel);
  }

 private:
  const std::unique_ptr<Arm[]> arms_;
  const std::size_t count_;
  std::atomic<bool> decided_{false};
};

// when_all and operator&&: completes once every input has completed, with their values in the
// order of the inputs (none for void). It ends at the first input that ends without a value,
// the way that input ended (faulted with its exception, or cancelled); the inputs still running
// then go on, and how they end is not looked at.
//
// Each arm whose input completed keeps that input's state in its node word (ContinuationNode's
// endedAntecedent), with a reference, until the last one copies the values out; the other arms
// leave the word null. So no value is copied before all are there, and none at all when the
// combination ends early.
template <class T>
class WhenAllState final : public Combination<WhenAllState<T>, typename AllResult<T>::type> {
  using Result = typename AllResult<T>::type;
  using Base = Combination<WhenAllState<T>, Result>;
  using typename Base::Arm;

 public:
  explicit WhenAllState(std::size_t count) : Base(count), left_(count) {}

  WhenAllState(const WhenAllState&) = delete;
  WhenAllState& operator=(const WhenAllState&) = delete;

  ~WhenAllState() override {
    // Every arm has been told by now: each held a reference to this state until then.
    for (std::size_t i = 0; i < this->count(); ++i) {
      if (StateBase* kept = this->arm(i).endedAntecedent) kept->release();
    }
  }

  void watch(const RefPtr<StateBase>* inputs) noexcept {
    if (this->count() == 0) {
      completeWithValues();
      return;
    }
    this->watchAll(inputs);
  }

  void armEnded(Arm& arm, StateBase* ended) noexcept {
    const RefPtr<WhenAllState> self = RefPtr<WhenAllState>::adopt(this);
    if (ended == nullptr || ended->outcome() != Outcome::completed) {
      arm.endedAntecedent = nullptr;
      if (this->claimEnd()) this->finishLike(ended);
      return;
    }
    ended->addRef();
    arm.endedAntecedent = ended;
    // The acq_rel count makes every arm's word visible to the arm that brings it to zero.
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1 && this->claimEnd()) {
      completeWithValues();
    }
  }

 private:
  void completeWithValues() noexcept {
    if constexpr (std::is_void_v<T>) {
      this->complete();
    } else {
      try {
        Result values;
        values.reserve(this->count());
        for (std::size_t i = 0; i < this->count(); ++i) {
          values.push_back(static_cast<State<T>*>(this->arm(i).endedAntecedent)->value());
        }
        this->complete(std::move(values));
      } catch (...) {
        this->setError(std::current_exception());
        this->finish(Outcome::faulted);
      }
    }
  }

  std::atomic<std::size_t> left_;
};

// What when_any gives for inputs of type T: the index of the first input that completed, with
// its value unless T is void. operator|| on two task<void> gives nothing (IndexFree).
struct IndexFree {};
template <class T, class Shape>
struct AnyResult {
  using type = std::pair<T, std::size_t>;
};
template <class Shape>
struct AnyResult<void, Shape> {
  using type = std::size_t;
};
template <>
struct AnyResult<void, IndexFree> {
  using type = void;
};

// when_any, and operator|| on task<void>: ends with the first input that completes. An input
// that fails or is cancelled does not end it; when none completes, it ends faulted with the
// first exception if any input failed, else cancelled. The same rules as operator|| on two
// task<T> (WhenAnyState).
template <class T, class Shape = void>
class WhenAnyOfState final
    : public Combination<WhenAnyOfState<T, Shape>, typename AnyResult<T, Shape>::type> {
  using Result = typename AnyResult<T, Shape>::type;
  using Base = Combination<WhenAnyOfState<T, Shape>, Result>;
  using typename Base::Arm;

 public:
  explicit WhenAnyOfState(std::size_t count) : Base(count) {}

  WhenAnyOfState(const WhenAnyOfState&) = delete;
  WhenAnyOfState& operator=(const WhenAnyOfState&) = delete;

  // At least one input.
  void watch(const RefPtr<StateBase>* inputs) noexcept { this->watchAll(inputs); }

  void armEnded(Arm& arm, StateBase* ended) noexcept {
    const RefPtr<WhenAnyOfState> self = RefPtr<WhenAnyOfState>::adopt(this);
    const Outcome outcome = ended != nullptr ? ended->outcome() : Outcome::canceled;
    if (outcome == Outcome::completed) {
      if (this->claimEnd()) completeWith(this->indexOf(arm), *ended);
    } else if (outcome == Outcome::faulted &&
               !errorTaken_.exchange(true, std::memory_order_acq_rel)) {
      firstError_ = ended->error();
    }
    // The acq_rel count makes the first error visible to the arm that ends last.
    if (ended_.fetch_add(1, std::memory_order_acq_rel) + 1 == this->count() && this->claimEnd()) {
      if (firstError_) {
        this->setError(firstError_);
        this->finish(Outcome::faulted);
      } else {
        this->finish(Outcome::canceled);
      }
    }
  }

 private:
  void completeWith([[maybe_unused]] std::size_t index,
                    [[maybe_unused]] StateBase& input) noexcept {
    if constexpr (std::is_void_v<Result>) {
      this->complete();
    } else if constexpr (std::is_void_v<T>) {
      this->complete(index);
    } else {
      try {
        this->complete(Result(static_cast<State<T>&>(input).value(), index));
      } catch (...) {
        this->setError(std::current_exception());
        this->finish(Outcome::faulted);
      }
    }
  }

  std::atomic<bool> errorTaken_{false};
  std::atomic<std::size_t> ended_{0};
  std::exception_ptr firstError_;
};

// One arm of a when-any: the node it puts in the list of one of its inputs. A base of the
// combination, once per input, so that the node finds its combination without a pointer.
template <class Owner, int Side>
class WhenAnyArm : public ContinuationNode {
 public:
  void antecedentEnded(StateBase* ended) noexcept final {
    static_cast<Owner*>(this)->armEnded(ended);
  }

 protected:
  WhenAnyArm() = default;
  ~WhenAnyArm() = default;
};

// The combination of two tasks: ends with the value of the first that completes. When neither
// completes, it ends faulted with the first error if either failed, else cancelled. The arms
// come first, so that the flags below fill the padding at the end of the state (of a small T).
template <class T>
class WhenAnyState final : public WhenAnyArm<WhenAnyState<T>, 0>,
                           public WhenAnyArm<WhenAnyState<T>, 1>,
                           public State<T> {
  using LeftArm = WhenAnyArm<WhenAnyState, 0>;
  using RightArm = WhenAnyArm<WhenAnyState, 1>;

 public:
  WhenAnyState() noexcept = default;

  WhenAnyState(const WhenAnyState&) = delete;
  WhenAnyState& operator=(const WhenAnyState&) = delete;

  void watch(StateBase& left, StateBase& right) noexcept {
    this->addRef();
    left.addContinuation(static_cast<LeftArm*>(this));
    this->addRef();
    right.addContinuation(static_cast<RightArm*>(this));
  }

 private:
  friend LeftArm;
  friend RightArm;

  void armEnded(StateBase* ended) noexcept {
    const RefPtr<WhenAnyState> self = RefPtr<WhenAnyState>::adopt(this);
    const Outcome outcome = ended != nullptr ? ended->outcome() : Outcome::canceled;
    if (outcome == Outcome::completed) {
      if (!decided_.exchange(true, std::memory_order_acq_rel)) {
        try {
          this->complete(static_cast<State<T>*>(ended)->value());
        } catch (...) {
          this->setError(std::current_exception());
          this->finish(Outcome::faulted);
        }
      }
    } else if (outcome == Outcome::faulted &&
               !errorTaken_.exchange(true, std::memory_order_acq_rel)) {
      firstError_ = ended->error();
    }
    if (ended_.fetch_add(1, std::memory_order_acq_rel) == 1 &&
        !decided_.exchange(true, std::memory_order_acq_rel)) {
      if (firstError_) {
        this->setError(firstError_);
        this->finish(Outcome::faulted);
      } else {
        this->finish(Outcome::canceled);
      }
    }
  }

  std::atomic<bool> decided_{false};
  std::atomic<bool> errorTaken_{false};
  std::atomic<int> ended_{0};
  std::exception_ptr firstError_;
};

// The node of cancel_when_done(): cancels its state when the task it waits on ends, with the
// callbacks on the pool (cancelFromTimerThread), so that no user code runs inside the call that
// ended the task; then frees itself. It holds no reference to the task, which keeps it until then.
class CancelAtEnd final : public ContinuationNode {
 public:
  explicit CancelAtEnd(CancelState& state) noexcept : state_(RefPtr<CancelState>::share(&state)) {}

  void antecedentEnded(StateBase* /*ended*/) noexcept override {
    cancelFromTimerThread(*state_);
    delete this;
  }

 private:
  const RefPtr<CancelState> state_;
};

}  // namespace internal
}  // namespace Concurrency
