#include "utils/task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "concurrency/internal/cancel_state.h"
#include "concurrency/message_blocks.h"

namespace Utils {

namespace {

namespace details = Concurrency::details;

// The run closure: calls the job once.
struct RunJob {
  Job job;
  void operator()() const { job(); }
};
using JobState = details::FunctionState<void, details::NoAntecedent, RunJob>;

// A coroutine job's run closure: starts the coroutine; its state ends the way the coroutine's
// task ends, so that the timeout races the coroutine's end, not the return of `start`.
struct RunCoroutineJob {
  CoroutineJob job;
  Concurrency::task<void> operator()() const { return job(); }
};
using CoroutineJobState =
    details::FunctionState<Concurrency::task<void>, details::NoAntecedent, RunCoroutineJob>;

// The job's state, not yet scheduled, as a task and as the pool item that runs it.
struct JobStart {
  Concurrency::task<void> task;
  details::WorkItem* item;
};
template <class State, class Run>
JobStart startOf(Run run, const Concurrency::cancellation_token& token) {
  const auto state = details::RefPtr<State>::adopt(new State(std::move(run), token.state()));
  return {Concurrency::task<void>(state), state.get()};
}
JobStart makeJobStart(Job job, const Concurrency::cancellation_token& token) {
  if (CoroutineJob* coroutine = job.target<CoroutineJob>()) {
    return startOf<CoroutineJobState>(RunCoroutineJob{std::move(*coroutine)}, token);
  }
  return startOf<JobState>(RunJob{std::move(job)}, token);
}

// For a race whose guarded task nobody will see: see Delay::abandon.
void abandonDelay(const Concurrency::task<void>& guarded) noexcept;

}  // namespace

Task::Task(std::int32_t taskId, Job job, int timeoutSeconds)
    : Task(taskId, std::move(job), std::chrono::milliseconds(checkedSeconds(timeoutSeconds))) {}

Task::Task(std::int32_t taskId, Job job, std::chrono::milliseconds timeout) : id(taskId) {
  if (!job) throw std::invalid_argument("Task: empty job");
  if (timeout.count() < 0 || timeout.count() > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("Task timeout must be 0 to " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()) + " ms, not " +
                            std::to_string(timeout.count()));
  }
  const Concurrency::cancellation_token cancelToken = cancelSource.get_token();
  timeoutMs = static_cast<std::int32_t>(timeout.count());
  // Everything that can fail is built before the job goes to the pool, so that a constructor
  // that throws has started nothing, and no job ever runs without its timeout.
  const JobStart jobStart = makeJobStart(std::move(job), cancelToken);
  const Concurrency::task<void> guarded = cancelAfterTimeout(jobStart.task, cancelSource);
  // The completion check: tied to the job's token, so a chain whose job outlived its timeout
  // ends cancelled, even when the job returned on its own afterwards.
  try {
    chainTask = guarded.then(
        [cancelToken] {
          if (cancelToken.is_canceled()) Concurrency::cancel_current_task();
        },
        Concurrency::task_options(cancelToken));
  } catch (...) {
    abandonDelay(guarded);
    throw;
  }
  jobStart.task.state()->addRef();  // the pool's reference
  details::schedule(jobStart.item);
}

Task& Task::operator=(Task other) noexcept {
  cancelSource = other.cancelSource;
  chainTask = std::move(other.chainTask);
  id = other.id;
  timeoutMs = other.timeoutMs;
  return *this;
}

std::int32_t Task::checkedSeconds(int seconds) {
  if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
    throw std::out_of_range("Task timeout must be 0 to " + std::to_string(kMaxTimeoutSeconds) +
                            " seconds, not " + std::to_string(seconds));
  }
  return seconds * 1000;
}

void Task::setTimeout(int seconds) { timeoutMs = checkedSeconds(seconds); }

namespace {

// The delay of a timeout and, for cancelAfterTimeout(), its race against a job, in one block:
// the state of the task they give, the one-shot timer and the call block linked to it.
//
// The call block's deliveries are made by the timer thread itself (details::OnTimerThread), so
// that a due timeout reaches its job whatever the pool's threads are doing: the callback
// decides the race and cancels the job's source there and then (cancelOnTimerThread), and hands
// the rest to the pool.
//
// The race is decided once, by whichever comes first: the job completing normally (seen by
// this block's node in the job's list, on the thread that ended the job) or the delay elapsing
// (the callback). When the job wins, the guarded task completes at once; otherwise it ends once
// the delay has elapsed and the job has ended, whichever is later, the way the job ended.
//
// The timer and the call block are destroyed by the cleanup, a pool item, once the delay has
// elapsed or the job has won: a job that wins disarms the timer then, so that a quick job under
// a long timeout leaves nothing of its timeout behind. Until the cleanup has run, the blocks
// hold a reference to the delay, so that the callback never meets a delay that is going away;
// destroying them waits for a callback still returning on the timer thread. Nothing on the
// timer thread lets go of the delay's last reference.
class Delay final : public details::State<void>,
                    public details::ContinuationNode,
                    public details::WorkItem {
 public:
  // A delay alone (completeAfter()): completes once it has elapsed and its blocks are gone.
  static Concurrency::task<void> alone(unsigned int delayMs) {
    return Concurrency::task<void>(start(delayMs, std::nullopt));
  }

  // The race of `job` against the delay (cancelAfterTimeout()).
  static Concurrency::task<void> race(unsigned int delayMs, const Concurrency::task<void>& job,
                                      Concurrency::cancellation_token_source cts) {
    const details::RefPtr<Delay> delay = start(delayMs, std::move(cts));
    delay->addRef();  // the job's list's, until told
    job.state()->addContinuation(delay.get());
    return Concurrency::task<void>(delay);
  }

  // For a race whose guarded task nobody will see (the Task's constructor failed after it):
  // the delay decides nothing any more, and its blocks go now instead of at the delay.
  static void abandon(const Concurrency::task<void>& guarded) noexcept {
    auto& delay = static_cast<Delay&>(*guarded.state());
    static_cast<void>(delay.decide(Race::abandoned));
    delay.claimCleanup();
  }

  Delay(unsigned int delayMs, std::optional<Concurrency::cancellation_token_source> cts)
      : cts_(std::move(cts)) {
    new (&blocks_) Blocks(delayMs, *this);
    blocksLive_ = true;
  }
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;
  // Only when the delay could not be started: otherwise the cleanup has destroyed them.
  ~Delay() override { destroyBlocks(); }

 private:
  enum class Race : std::uint8_t { undecided, jobWon, delayWon, abandoned };

  struct Blocks {
    Blocks(unsigned int delayMs, Delay& delay)
        : fireOnce(delayMs, 0),
          callback(details::OnTimerThread{}, [&delay](const int&) { delay.timeUp(); }) {
      fireOnce.link_target(&callback);
    }

    Concurrency::timer<int> fireOnce;
    // A callback that captures one pointer is kept inside the std::function.
    Concurrency::call<int> callback;
  };

  // Arms the timer: the delay counts from here. The blocks' reference is taken first, as the
  // callback may run at once.
  static details::RefPtr<Delay> start(unsigned int delayMs,
                                      std::optional<Concurrency::cancellation_token_source> cts) {
    details::RefPtr<Delay> delay = details::makeRef<Delay>(delayMs, std::move(cts));
    delay->addRef();  // the blocks'
    try {
      delay->blocks_.fireOnce.start();
    } catch (...) {
      delay->release();  // never the last: `delay` holds one
      throw;
    }
    return delay;
  }

  // The job has ended (or its state went without ever ending: null).
  void antecedentEnded(details::StateBase* ended) noexcept override {
    const details::RefPtr<Delay> self = details::RefPtr<Delay>::adopt(this);  // the list's
    if (ended != nullptr && ended->outcome() == details::Outcome::completed &&
        decide(Race::jobWon)) {
      complete();
      claimCleanup();
      return;
    }
    if (ended != nullptr) job_ = details::RefPtr<details::StateBase>::share(ended);
    arrive();
  }

  // On the timer thread, as the call block's callback.
  void timeUp() noexcept {
    if (cts_ && decide(Race::delayWon)) {
      cancelOnTimerThread(*cts_);
      arrive();
    }
    claimCleanup();
  }

  // The one place where the timer thread cancels a source. It runs no user code: the
  // callbacks registered on the job's token go to the pool from here.
  static void cancelOnTimerThread(const Concurrency::cancellation_token_source& cts) noexcept {
    static_cast<void>(details::cancelFromTimerThread(cts.state()));
  }

  [[nodiscard]] bool decide(Race winner) noexcept {
    Race expected = Race::undecided;
    return race_.compare_exchange_strong(expected, winner, std::memory_order_acq_rel);
  }

  // The job has ended, or the delay has elapsed, without the job winning: the second of the
  // two ends the guarded task the way the job ended. The caller holds a reference.
  void arrive() noexcept {
    if (arrivals_.fetch_add(1, std::memory_order_acq_rel) != 1) return;
    if (job_ && job_->outcome() == details::Outcome::completed) {
      complete();
    } else {
      finishLike(job_.get());
    }
  }

  void claimCleanup() noexcept {
    if (!cleanupClaimed_.exchange(true, std::memory_order_acq_rel)) details::schedule(this);
  }

  // The cleanup, on a pool thread: destroys the blocks, then lets go of their reference.
  void execute() noexcept override {
    const details::RefPtr<Delay> self = details::RefPtr<Delay>::adopt(this);  // the blocks'
    destroyBlocks();
    if (!cts_) complete();
  }

  // The call block first, then the timer (members go in reverse order).
  void destroyBlocks() noexcept {
    if (std::exchange(blocksLive_, false)) blocks_.~Blocks();
  }

  const std::optional<Concurrency::cancellation_token_source> cts_;  // set for a race
  // The job once it has ended, for the guarded task to end like it.
  details::RefPtr<details::StateBase> job_;
  std::atomic<Race> race_{Race::undecided};
  std::atomic<std::uint8_t> arrivals_{0};
  std::atomic<bool> cleanupClaimed_{false};
  // In a union, so that the cleanup destroys them before the block goes.
  bool blocksLive_ = false;
  union {
    Blocks blocks_;
  };
};

void abandonDelay(const Concurrency::task<void>& guarded) noexcept { Delay::abandon(guarded); }

}  // namespace

// The race of the job against a delay of the stored timeout (Delay): cancels `cts` unless `t`
// has completed normally by the time the delay elapses.
Concurrency::task<void> Task::cancelAfterTimeout(Concurrency::task<void> t,
                                                 Concurrency::cancellation_token_source cts) const {
  if (!t.state()) throw Concurrency::invalid_operation("cancelAfterTimeout on an empty task");
  return Delay::race(static_cast<unsigned int>(timeoutMs), t, std::move(cts));
}

// A one-shot timer linked to a call block, and a task that completes once the timer has fired
// and both are destroyed (Delay).
Concurrency::task<void> Task::completeAfter() const {
  return Delay::alone(static_cast<unsigned int>(timeoutMs));
}

}  // namespace Utils
