#include "utils/task.h"

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "concurrency/message_blocks.h"

namespace Utils {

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
  Concurrency::task<void> jobTask = Concurrency::create_task(
      [job = std::move(job)] { job(); }, Concurrency::task_options(cancelToken));
  Concurrency::task<void> guarded = cancelAfterTimeout(std::move(jobTask), cancelSource);
  // The completion check: tied to the job's token, so a chain whose job outlived its timeout
  // ends cancelled, even when the job returned on its own afterwards.
  chainTask = guarded.then(
      [cancelToken] {
        if (cancelToken.is_canceled()) Concurrency::cancel_current_task();
      },
      Concurrency::task_options(cancelToken));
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

namespace details = Concurrency::details;

class DelayEvent;

// The cleanup step: destroys the call block first, then the timer.
struct Cleanup {
  DelayEvent* delay;
  void operator()() const noexcept;
};

// The failure step.
struct YieldFalse {
  bool operator()() const noexcept { return false; }
};

using CleanupState = details::Guest<details::StepState<void, Cleanup>>;
using FailureState = details::Guest<details::StepState<void, YieldFalse>>;
using RaceState = details::Guest<details::WhenAnyState<bool>>;

// The delay branch of one Task in one allocation: the completion event's state, which holds the
// one-shot timer linked to the call block that sets it, and room for the three states made
// after it (the cleanup step, the failure step and the combination), which are its guests
// (details::Guest). They are made together, all wait for the timer, and end within a few steps
// of each other once it fires, so that one block serves them, without a header and a rounding
// to whole cache lines each: a live Task whose job has run holds 3 blocks and 752 bytes instead
// of 7 and 848 (the Task test), and the soak's peak resident memory went from 875 to
// 750 MiB. completeAfter() called alone takes the same block, rooms included.
//
// The cleanup step destroys the call block and the timer in place, each waiting for a delivery
// still returning; the block itself goes with the last reference to the event or a guest. Until
// the event is set, the cleanup step waits in the event's list and the guests hold the event,
// so nothing is freed before the timer has fired. Built by completeAfter() and
// cancelAfterTimeout() through the layer's own forms of then() and operator||, which place a
// state in a room (details::thenInside, details::whenAnyInside); nothing else uses them.
class DelayEvent final : public details::EventState<void> {
 public:
  explicit DelayEvent(unsigned int delayMs) {
    new (&blocks_) Blocks(delayMs, *this);
    blocksLive_ = true;
  }
  DelayEvent(const DelayEvent&) = delete;
  DelayEvent& operator=(const DelayEvent&) = delete;
  // Only when the chain could not be built: otherwise the cleanup step has destroyed them.
  ~DelayEvent() override { destroyBlocks(); }

  // The delay that completeAfter() returned: the cleanup step, a guest of its event.
  static DelayEvent& of(const Concurrency::task<void>& cleanup) noexcept {
    return static_cast<DelayEvent&>(static_cast<CleanupState&>(*cleanup.state()).host());
  }

  void start() { blocks_.fireOnce.start(); }

  // The call block first, then the timer (members go in reverse order).
  void destroyBlocks() noexcept {
    if (std::exchange(blocksLive_, false)) blocks_.~Blocks();
  }

  void* cleanupRoom() noexcept { return cleanupRoom_; }
  void* failureRoom() noexcept { return failureRoom_; }
  void* raceRoom() noexcept { return raceRoom_; }

 private:
  struct Blocks {
    Blocks(unsigned int delayMs, DelayEvent& event)
        : fireOnce(delayMs, 0), callback([&event](const int&) { event.set(); }) {
      fireOnce.link_target(&callback);
    }

    Concurrency::timer<int> fireOnce;
    // A callback that captures one pointer is kept inside the std::function.
    Concurrency::call<int> callback;
  };

  // In a union, with the flag in the event's own padding, so that destroying them early needs
  // no std::optional and its word.
  bool blocksLive_ = false;
  union {
    Blocks blocks_;
  };
  alignas(CleanupState) std::byte cleanupRoom_[sizeof(CleanupState)];
  alignas(FailureState) std::byte failureRoom_[sizeof(FailureState)];
  alignas(RaceState) std::byte raceRoom_[sizeof(RaceState)];
};

void Cleanup::operator()() const noexcept { delay->destroyBlocks(); }

}  // namespace

// The race: the job's branch yields true once the job has completed normally, the delay's
// branch false once the delay has elapsed; the first value wins. A job that fails or is
// cancelled yields no value, so the delay decides. The final step cancels the source when the
// delay won and returns the job's task, so the guarded task ends as the job ends. The failure
// step and the combination are made in the delay's block (DelayEvent).
Concurrency::task<void> Task::cancelAfterTimeout(Concurrency::task<void> t,
                                                 Concurrency::cancellation_token_source cts) const {
  Concurrency::task<bool> success_task = t.then([] { return true; });
  const Concurrency::task<void> delayed = completeAfter();
  DelayEvent& delay = DelayEvent::of(delayed);
  Concurrency::task<bool> failure_task =
      details::thenInside(delay, delay.failureRoom(), delayed, YieldFalse{});
  return details::whenAnyInside(delay, delay.raceRoom(), failure_task, success_task)
      .then([t = std::move(t), cts](bool jobCompleted) {
        if (!jobCompleted) cts.cancel();
        return t;
      });
}

// A one-shot timer linked to a call block that sets a completion event, all three in one block
// (DelayEvent), and the cleanup step that destroys the call block and the timer once the event
// is set. If building fails, the last reference to the event destroys them instead.
Concurrency::task<void> Task::completeAfter() const {
  const details::RefPtr<DelayEvent> delay =
      details::makeRef<DelayEvent>(static_cast<unsigned int>(timeoutMs));
  const Concurrency::task_completion_event<void> tce(delay);
  delay->start();
  const Concurrency::task<void> event_set(tce);
  return details::thenInside(*delay, delay->cleanupRoom(), event_set, Cleanup{delay.get()});
}

}  // namespace Utils
