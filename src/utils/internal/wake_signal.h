// The wake signal of a manager's workers: what a worker that is not busy polling sleeps on, and
// what every event it waits for bumps.
#pragma once

#include <atomic>
#include <cstdint>

#include "threadmanager/utils/thread_manager.h"

namespace Utils {

// A generation count that a worker without busy polling sleeps on: it reads the count before
// it looks at its tables and Tasks, and sleeps only while the count still holds that value, so
// an event that comes after the look, and bumps the count, is never slept through. Shared by
// the manager, its workers, its started jobs and the Tasks' end notices, which may come after
// the manager is gone.
struct ThreadManager::WakeSignal {
  std::atomic<std::uint32_t> generation{0};

  void bump() noexcept {
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
  }
  [[nodiscard]] std::uint32_t read() const noexcept {
    return generation.load(std::memory_order_acquire);
  }
  void waitPast(std::uint32_t seen) const noexcept {
    generation.wait(seen, std::memory_order_acquire);
  }
};

}  // namespace Utils
