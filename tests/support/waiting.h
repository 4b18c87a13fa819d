#pragma once

// How the tests wait for an event with a deadline: how long they wait, a count that they wait
// on, and polling for a state that has no event of its own to wait on. A test never sleeps to
// let something happen; it waits for the event, and only a fault comes near the deadline.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace waiting {

// How long a test waits for an event that a healthy run brings soon. Generous: the machine is
// shared, may have 2 cores, and the sanitizers are slow.
inline constexpr std::chrono::seconds kDeadline{20};

// How long a test waits for the end of a chain of steps or of a run under load (a timed job
// and its timeout, a reliability run): far longer than any healthy one takes, even under a
// sanitizer on a loaded machine.
inline constexpr std::chrono::seconds kPatience{30};

// Between two looks at a state that has no event to wait on (isDone, the cancellation query).
inline constexpr std::chrono::milliseconds kPollInterval{1};

// Polls until `done` holds or `limit` has passed; says which.
template <class Condition>
[[nodiscard]] bool holdsWithin(Condition done, std::chrono::nanoseconds limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Polls until the task `t` has ended (is_done()) or `limit` has passed; says which.
template <class Task>
[[nodiscard]] bool endsWithin(const Task& t, std::chrono::nanoseconds limit = kDeadline) {
  return holdsWithin([&t] { return t.is_done(); }, limit);
}

// A count that tests wait on with a deadline. Counting past zero leaves it at zero, so that a
// test may wait for the first `count` of more events.
//
// Thread safety: every member is safe from any thread.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : count_(count) {}

  void countDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_.notify_all();
  }

  [[nodiscard]] bool reachesZeroWithin(std::chrono::nanoseconds limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::size_t count_;  // guarded by mutex_
};

}  // namespace waiting
