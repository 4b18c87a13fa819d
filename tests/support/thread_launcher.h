#pragma once

// A ThreadManager::Settings::threadLauncher that a test may change between worker starts, so
// that one manager can be refused threads, count them or run a worker's loop under a condition
// of the test (allocations that fail), and then go back to ordinary threads.
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/utils/thread_manager.h"

namespace launching {

using Launch = std::function<void(Utils::TaskType type, std::function<void()> loop)>;

// What a manager without a launcher does: the loop on a detached thread.
inline void detached(Utils::TaskType /*type*/, std::function<void()> loop) {
  std::thread(std::move(loop)).detach();
}

// The thread a launcher refuses, as the system refuses one.
[[noreturn]] inline void refused() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Starts workers through the launch last given to `replace`, or `detached` while none is. Safe
// from any thread; it must outlive the managers it launches for.
class SwitchableLauncher {
 public:
  // For Settings::threadLauncher.
  [[nodiscard]] Launch launcher() {
    return [this](Utils::TaskType type, std::function<void()> loop) {
      current()(type, std::move(loop));
    };
  }
  // From the next worker start on, `launch` makes its thread; an empty one restores `detached`.
  void replace(Launch launch) {
    const Base::MutexLock lock(mutex_);
    launch_ = std::move(launch);
  }

 private:
  Launch current() {
    const Base::MutexLock lock(mutex_);
    return launch_ ? launch_ : Launch(detached);
  }

  Base::Mutex mutex_;
  Launch launch_ TM_GUARDED_BY(mutex_);
};

}  // namespace launching
