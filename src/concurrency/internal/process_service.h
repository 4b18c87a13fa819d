#pragma once

// The layer's services of which a process has one (its pool, its timer service): made on first
// use, never destroyed, and sound across fork(). The rule is written here once, for both.

#include <atomic>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/compact_mutex.h"
#include "threadmanager/concurrency/internal/platform.h"

namespace Concurrency::internal {

// A service that a forked child keeps: it holds its own lock across the fork, lets go of it in
// the parent, and in the child starts again from the state it had, with only async-signal-safe
// calls (the child has one thread, where nothing else is sound).
template <class Service>
concept RestartsInChild = requires(Service& service) {
  service.holdAcrossFork();
  service.releaseInParent();
  service.restartInChild();
};

// The one `Service` of the process. get() makes it on first use, under a lock, and it is never
// destroyed, so that work still running as the process exits never meets a destroyed service.
//
// Forks: the lock of creation is held across every fork(), so that a child never inherits a
// service half made. A child keeps a service that RestartsInChild, restarted; any other it
// forgets, unreferenced (the child's copy of memory that the parent's threads owned, perhaps
// mid-change under their locks), and makes its own on first use. watchForks() registers the
// handlers; it must run as the layer loads, before the layer has made a thread, so that every
// fork is seen (a namespace-scope constant of the service's source file does that).
//
// Thread safety: get() and current() are safe from any thread, in the parent and in the child.
template <class Service>
class ProcessService {
 public:
  ProcessService() = delete;

  // The service, made on first use. Throws what Service's constructor throws, having made
  // nothing; a later call tries again.
  [[nodiscard]] static Service& get() {
    if (Service* service = current_.load(std::memory_order_acquire)) return *service;
    return start();
  }

  // The service if it has been made in this process, else null; never makes it.
  [[nodiscard]] static Service* current() noexcept {
    return current_.load(std::memory_order_acquire);
  }

  // Registers the fork handlers; false where the system has no fork() (see atFork()).
  static bool watchForks() noexcept { return atFork(prepare, parent, child); }

 private:
  static Service& start() {
    const CompactMutexLock lock(creation_);
    Service* service = current_.load(std::memory_order_relaxed);
    if (service == nullptr) {
      service = new Service();
      current_.store(service, std::memory_order_release);
    }
    return *service;
  }

  // The service's own lock, held across the fork too, is out of the analysis' sight here: it is
  // a member of whichever service there is.
  static void prepare() TM_ACQUIRE(creation_) TM_NO_THREAD_SAFETY_ANALYSIS {
    creation_.lock();
    if constexpr (RestartsInChild<Service>) {
      if (Service* service = current_.load(std::memory_order_relaxed)) service->holdAcrossFork();
    }
  }

  static void parent() TM_RELEASE(creation_) TM_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (RestartsInChild<Service>) {
      if (Service* service = current_.load(std::memory_order_relaxed)) service->releaseInParent();
    }
    creation_.unlock();
  }

  // Writes atomics and releases a futex word, which are async-signal-safe, besides what the
  // service's restartInChild() does.
  static void child() TM_RELEASE(creation_) TM_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (RestartsInChild<Service>) {
      if (Service* service = current_.load(std::memory_order_relaxed)) service->restartInChild();
    } else {
      current_.store(nullptr, std::memory_order_relaxed);
    }
    creation_.unlock();
  }

  static constinit inline std::atomic<Service*> current_{nullptr};
  static constinit inline CompactMutex creation_;
};

}  // namespace Concurrency::internal
