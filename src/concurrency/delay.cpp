#include "threadmanager/concurrency/delay.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/task_state.h"
#include "threadmanager/concurrency/internal/work_item.h"
#include "threadmanager/concurrency/message_blocks.h"

namespace Concurrency {

namespace internal {

namespace {

// A delay's time in the unit its timer takes; throws std::out_of_range outside it.
unsigned int delayMilliseconds(std::chrono::milliseconds delay, const char* call) {
  if (delay.count() < 0 || delay.count() > std::numeric_limits<unsigned int>::max()) {
    throw std::out_of_range(std::string(call) + ": a delay of " + std::to_string(delay.count()) +
                            " ms is outside 0 to " +
                            std::to_string(std::numeric_limits<unsigned int>::max()));
  }
  return static_cast<unsigned int>(delay.count());
}

class Delay;

// The one-shot timer of a delay and the call block linked to it, inside the delay's state: they
// live as long as the wait, which is most often as long as the state, so that a separate block
// would cost a block and its header per delay for what only a handle held after the end saves.
// The call block's deliveries are made by the timer thread itself (OnTimerThread), so that a
// due delay is seen whatever the pool's threads are doing. Members go in reverse order: the
// call block first, then the timer.
struct DelayTimer {
  DelayTimer(unsigned int delayMs, Delay& delay);

  timer<int> fireOnce;
  // A callback that captures one pointer is kept inside the std::function.
  call<int> callback;
};

// The state of a task that waits for a delay, and the owner of its timer. What ends the wait
// is the subclass's business (elapsed(), on the timer thread); every subclass frees the timer
// by the cleanup, a pool item claimed once, when the delay has elapsed or is no longer wanted.
// Until the cleanup has run, the timer holds a reference to the state, so that the callback
// never meets a state that is going away; destroying the call block waits for a callback still
// returning on the timer thread. Nothing on the timer thread lets go of the state's last
// reference.
class Delay : public State<void>, public WorkItem {
 public:
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;

  // On the timer thread, as the call block's callback: short, never blocks, runs no user code.
  virtual void elapsed() noexcept = 0;

 protected:
  Delay() noexcept = default;
  // The timer is still there only when the delay could not be started: otherwise the cleanup
  // has destroyed it.
  ~Delay() override = default;

  // Arms the timer: the delay counts from here. Throws std::bad_alloc having armed nothing. The
  // timer's reference is taken first, as the callback may run at once.
  void start(unsigned int delayMs) {
    timer_.emplace(delayMs, *this);
    addRef();  // the timer's
    try {
      timer_->fireOnce.start();
    } catch (...) {
      release();  // never the last: the caller holds one
      throw;
    }
    if ((cleanup_.fetch_or(kStarted, std::memory_order_acq_rel) & kClaimed) != 0) schedule(this);
  }

  // The cleanup runs once it has been claimed and start() has armed the timer, whichever comes
  // last: a claim made while start() is still arming (the delay cancelled at once, or elapsed
  // already) leaves the scheduling to start(), so that the cleanup never meets a timer that is
  // being armed. A delay that could not be started never runs it.
  void claimCleanup() noexcept {
    const std::uint8_t before = cleanup_.fetch_or(kClaimed, std::memory_order_acq_rel);
    if ((before & (kClaimed | kStarted)) == kStarted) schedule(this);
  }

  // On the pool, once the timer is gone, holding a reference to the state.
  virtual void cleanedUp() noexcept {}

 private:
  // The cleanup: destroys the timer, then lets go of its reference.
  void execute() noexcept final {
    const RefPtr<Delay> self = RefPtr<Delay>::adopt(this);  // the timer's
    timer_.reset();
    cleanedUp();
  }

  static constexpr std::uint8_t kStarted = 1;
  static constexpr std::uint8_t kClaimed = 2;

  std::optional<DelayTimer> timer_;
  std::atomic<std::uint8_t> cleanup_{0};
};

DelayTimer::DelayTimer(unsigned int delayMs, Delay& delay)
    : fireOnce(delayMs, 0), callback(OnTimerThread{}, [&delay](const int&) { delay.elapsed(); }) {
  fireOnce.link_target(&callback);
}

// create_delayed_task(): completes once the delay has elapsed and the timer is gone, or ends
// cancelled as soon as its token is cancelled, whichever is decided first. It waits for the
// cancel as a listed waiter of the token's state, which allocates nothing per wait; while
// listed, the waiter holds a reference to the state.
class DelayedTask final : public Delay, public CancelWaiter {
 public:
  explicit DelayedTask(RefPtr<CancelState> token) noexcept : token_(std::move(token)) {}

  static RefPtr<State<void>> make(unsigned int delayMs, const RefPtr<CancelState>& token) {
    const RefPtr<DelayedTask> delay = makeRef<DelayedTask>(token);
    if (token && token->isCanceled()) {
      delay->finish(Outcome::canceled);
      return delay;
    }
    if (token && !delay->listWithToken()) return delay;
    try {
      delay->start(delayMs);
    } catch (...) {
      delay->unlist();
      throw;
    }
    return delay;
  }

  void elapsed() noexcept override {
    if (decide(End::elapsed)) claimCleanup();
  }

  // On the cancelling thread, or on a pool thread for a timeout's cancel.
  void tokenCanceled() noexcept override {
    const RefPtr<DelayedTask> self = RefPtr<DelayedTask>::adopt(this);  // the waiter's
    cancelNow();
  }

 private:
  enum class End : std::uint8_t { undecided, elapsed, canceled };

  // Before the timer is armed, so that a cancel from here on finds the waiter listed; the cleanup
  // it claims waits for start(). False, having ended the delay cancelled, when the token was
  // cancelled since the look in make(); throws std::bad_alloc, having listed nothing, when the
  // token's registry cannot be made.
  [[nodiscard]] bool listWithToken() {
    addRef();  // the waiter's
    bool waiting = false;
    try {
      waiting = addWaiter(*token_, *this);
    } catch (...) {
      release();  // never the last: make() holds one
      throw;
    }
    if (!waiting) {
      release();
      static_cast<void>(decide(End::canceled));
      finish(Outcome::canceled);
    }
    return waiting;
  }

  // A start that failed: the waiter leaves the token's list, or a cancel that took it meanwhile
  // lets go of its reference in tokenCanceled().
  void unlist() noexcept {
    if (token_ && removeWaiter(*token_, *this)) release();  // never the last: make() holds one
  }

  void cancelNow() noexcept {
    if (!decide(End::canceled)) return;
    finish(Outcome::canceled);
    claimCleanup();
  }

  [[nodiscard]] bool decide(End end) noexcept {
    End expected = End::undecided;
    return end_.compare_exchange_strong(expected, end, std::memory_order_acq_rel);
  }

  // A waiter still listed is taken out here, and its reference dropped; one that a cancel took
  // meanwhile is told, and drops its reference, in tokenCanceled().
  void cleanedUp() noexcept override {
    if (token_ && removeWaiter(*token_, *this)) release();  // never the last: the cleanup's
    if (end_.load(std::memory_order_acquire) == End::elapsed) complete();
  }

  const RefPtr<CancelState> token_;  // null for none()
  std::atomic<End> end_{End::undecided};
};

// cancel_on_timeout(): the race of a task against a timeout, decided once, by whichever comes
// first: the task completing normally (seen by this state's node in the task's list, on the
// thread that ended it) or the timeout elapsing, which cancels the source on the timer thread
// (cancelFromTimerThread, which hands the source's callbacks to the pool). When the task wins,
// this state completes at once and the timer is freed; otherwise it ends once the timeout has
// elapsed and the task has ended, whichever is later, the way the task ended.
class TimeoutRace final : public Delay, public ContinuationNode {
 public:
  explicit TimeoutRace(CancelState& source) noexcept
      : source_(RefPtr<CancelState>::share(&source)) {}

  static RefPtr<State<void>> make(StateBase& work, unsigned int delayMs, CancelState& source) {
    const RefPtr<TimeoutRace> race = makeRef<TimeoutRace>(source);
    race->start(delayMs);
    race->addRef();  // the work's list's, until told
    work.addContinuation(race.get());
    return race;
  }

  void elapsed() noexcept override {
    if (decide(Race::timeoutWon)) {
      static_cast<void>(cancelFromTimerThread(*source_));
      endedOnTimerThread_ = arrive();
    }
    claimCleanup();
  }

 private:
  enum class Race : std::uint8_t { undecided, workWon, timeoutWon };

  // The work has ended (or its state went without ever ending: null).
  void antecedentEnded(StateBase* ended) noexcept override {
    const RefPtr<TimeoutRace> self = RefPtr<TimeoutRace>::adopt(this);  // the list's
    if (ended != nullptr && ended->outcome() == Outcome::completed && decide(Race::workWon)) {
      complete();
      claimCleanup();
      return;
    }
    if (ended != nullptr) work_ = RefPtr<StateBase>::share(ended);
    if (arrive()) work_ = {};
  }

  [[nodiscard]] bool decide(Race winner) noexcept {
    Race expected = Race::undecided;
    return race_.compare_exchange_strong(expected, winner, std::memory_order_acq_rel);
  }

  // The work has ended, or the timeout has elapsed, without the work winning: the second of the
  // two ends this state the way the work ended, and says so. The caller holds a reference.
  [[nodiscard]] bool arrive() noexcept {
    if (arrivals_.fetch_add(1, std::memory_order_acq_rel) != 1) return false;
    if (work_ && work_->outcome() == Outcome::completed) {
      complete();
    } else {
      finishLike(work_.get());
    }
    return true;
  }

  // The work's state goes once this state has ended like it, so that a Task held long after
  // does not keep it; never on the timer thread, where its last reference (and the work's
  // exception) could go: the cleanup lets go of it then.
  void cleanedUp() noexcept override {
    if (endedOnTimerThread_) work_ = {};
  }

  const RefPtr<CancelState> source_;
  // The work once it has ended, for this state to end like it.
  RefPtr<StateBase> work_;
  std::atomic<Race> race_{Race::undecided};
  std::atomic<std::uint8_t> arrivals_{0};
  // Whether the timeout's arrival ended this state; written before the cleanup is claimed.
  bool endedOnTimerThread_ = false;
};

}  // namespace

RefPtr<State<void>> raceTimeout(StateBase& work, std::chrono::milliseconds timeout,
                                CancelState& source) {
  const unsigned int delayMs = delayMilliseconds(timeout, "a timeout");
  requireScheduler();
  return TimeoutRace::make(work, delayMs, source);
}

}  // namespace internal

task<void> create_delayed_task(std::chrono::milliseconds delay, const cancellation_token& token) {
  const unsigned int delayMs = internal::delayMilliseconds(delay, "create_delayed_task");
  internal::requireScheduler();
  return internal::TaskAccess<void>::make(
      internal::DelayedTask::make(delayMs, internal::CancelAccess::state(token)));
}

task<void> cancel_on_timeout(const task<void>& work, std::chrono::milliseconds timeout,
                             const cancellation_token_source& source) {
  const auto& state = internal::TaskAccess<void>::state(work);
  if (!state) throw invalid_operation("cancel_on_timeout of an empty task");
  return internal::TaskAccess<void>::make(
      internal::raceTimeout(*state, timeout, internal::CancelAccess::state(source)));
}

}  // namespace Concurrency
