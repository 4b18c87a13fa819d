#pragma once

// A slot of the pool: one thread's queue, its latest submission and the figures the monitor
// watches, reused by the threads that come and go in it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

#include "threadmanager/base/mutex.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency::internal {

// Thread safety: the fields say who may touch them. A slot has at most one thread at a time: a
// new one is started in it only once the last has marked it not alive, its last touch.
struct alignas(64) Worker {
  Base::Mutex mutex;
  WorkList queue TM_GUARDED_BY(mutex);  // only the owner pushes, anyone may steal
  // The latest item this worker's own thread submitted: run next, while it is hot in cache,
  // and never stolen, so a chain of continuations stays on one thread. The monitor moves it
  // to the shared queue when the owner is stuck in a long item.
  std::atomic<WorkItem*> next{nullptr};
  std::atomic<std::uint64_t> completed{0};  // items run; written by the owner only
  std::atomic<bool> busy{false};            // inside an item; written by the owner only
  std::atomic<bool> alive{false};
  bool core = false;              // set before the thread starts
  bool runsBodies = false;        // set before the thread starts: the core threads only
  bool bodiesOnly = false;        // fixed: a thread of this slot runs waiting bodies only
  std::uint64_t monitorSeen = 0;  // monitor only: completed at its previous tick
  unsigned nextStreak = 0;        // owner only
  std::uint32_t picks = 0;        // owner only: items taken, for the look at the shared queue
  std::uint32_t rng = 0;          // owner only

  // Starts the slot's thread, detached, running `body`, and counts it in `liveThreads` (the live
  // threads of its kind); false, with nothing changed, if the system refuses a thread (or the
  // memory for it).
  template <class Body>
  bool start(std::atomic<std::size_t>& liveThreads, Body body) noexcept {
    alive.store(true, std::memory_order_relaxed);
    liveThreads.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread(std::move(body)).detach();
    } catch (...) {
      alive.store(false, std::memory_order_relaxed);
      liveThreads.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  // Runs `item` on the owner's thread, counted for the monitor's look at stuck threads.
  void execute(WorkItem* item) noexcept {
    busy.store(true, std::memory_order_relaxed);
    item->execute();
    completed.store(completed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    busy.store(false, std::memory_order_relaxed);
  }
};

}  // namespace Concurrency::internal
