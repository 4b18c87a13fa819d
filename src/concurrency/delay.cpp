// Delays and timeouts: the state of a delay, whose timer is an entry of the timer service
// inside it, and the timeout that cancels a source.
#include "threadmanager/concurrency/delay.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/task_state.h"
#include "threadmanager/concurrency/internal/timer_queue.h"
#include "threadmanager/concurrency/internal/work_item.h"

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

// The timer of a delay: an entry of the timer service itself, inside the delay's state, so that
// a delay costs no timer object, core or call block of its own. The timer thread calls the
// delay's elapsed() from due(), so that a due delay is seen whatever the pool's threads are
// doing; the service's reference then goes to the pool as this entry's own work item, which
// lets go of it there, as the last reference to the entry lets go of the state's, and nothing on
// the timer thread may let go of a state's last reference.
class DelayAlarm final : public TimerEntry, public WorkItem {
 public:
  explicit DelayAlarm(Delay& delay) noexcept : delay_(delay) {}

  [[nodiscard]] WorkItem* due(std::uint64_t generation) noexcept override;

 private:
  // On the pool: the service's reference, which due() kept for it.
  void execute() noexcept override {
    if (WorkItem* relayed = std::exchange(this->relayNext, nullptr)) schedule(relayed);
    TimerEntry::release();
  }

  void lastReleased() noexcept override;

  Delay& delay_;
};

// The state of a task that waits for a delay, and the owner of its timer. What ends the wait
// is the subclass's business (elapsed(), on the timer thread); every subclass disarms the timer
// by the cleanup, a pool item claimed once, when the delay has elapsed or is no longer wanted.
// Until the cleanup has run, the cleanup's reference keeps the state; until the timer's entry
// has been let go by the service and by a call of due() in progress, the entry's reference
// keeps it too, so that elapsed() never meets a state that is going away. Nothing on the timer
// thread lets go of the state's last reference.
class Delay : public State<void>, public WorkItem {
 public:
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;

  // On the timer thread, from the entry's due(): short, never blocks, runs no user code.
  virtual void elapsed() noexcept = 0;

 protected:
  Delay() noexcept = default;
  ~Delay() override = default;

  // Arms the timer: the delay counts from here. Throws std::bad_alloc (or std::system_error,
  // in a forked child that cannot start the timer thread) having armed nothing. The references
  // are taken first, as the timer may fire at once.
  void start(unsigned int delayMs) {
    addRef();  // the cleanup's
    addRef();  // the entry's, let go of once the entry's last reference goes
    try {
      arm(TimerClock::now() + std::chrono::milliseconds(delayMs),
          RefPtr<TimerEntry>::share(&alarm_), 1);
    } catch (...) {
      release();  // never the last: the caller holds one
      release();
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

  // On the pool, once the timer is disarmed, holding a reference to the state.
  virtual void cleanedUp() noexcept {}

 private:
  friend class DelayAlarm;

  // The cleanup: disarms the timer and lets go of the entry's first reference (a due() still
  // in progress holds another, and lets go of it on the pool), then of its own.
  void execute() noexcept final {
    const RefPtr<Delay> self = RefPtr<Delay>::adopt(this);  // the cleanup's
    static_cast<void>(disarm(alarm_));  // the service's reference, if it was still armed
    alarm_.release();
    cleanedUp();
  }

  static constexpr std::uint8_t kStarted = 1;
  static constexpr std::uint8_t kClaimed = 2;

  DelayAlarm alarm_{*this};
  std::atomic<std::uint8_t> cleanup_{0};
};

WorkItem* DelayAlarm::due(std::uint64_t) noexcept {
  delay_.elapsed();
  return this;  // the service's reference, let go of on the pool
}

void DelayAlarm::lastReleased() noexcept { delay_.release(); }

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
