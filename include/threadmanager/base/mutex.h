#pragma once

// The library's mutex and its scoped lock, known to clang's thread-safety analysis
// (threadmanager/base/thread_annotations.h).
//
// std::mutex carries no annotations in libstdc++, hence the thin wrappers: Base::Mutex is a
// std::mutex that the analysis knows as a capability, and Base::MutexLock holds one for a
// scope, as std::unique_lock does (it can be released and taken again, and lends its
// std::unique_lock to a condition variable). Other compilers see the plain standard types
// underneath, so the wrappers cost nothing at run time. A predicate that a condition variable
// evaluates is a lambda, which the analysis reads apart from the lock held around it: write the
// wait as a loop in the function that holds the lock instead.
#include <mutex>

#include "threadmanager/base/thread_annotations.h"

namespace Base {

// A std::mutex known to the analysis. Distinct objects: safe. Shared objects: as std::mutex.
class TM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TM_ACQUIRE() { mutex_.lock(); }
  void unlock() TM_RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex itself, for a std::unique_lock that a condition variable waits with.
  [[nodiscard]] std::mutex& native() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, unless released before; a condition
// variable waits with native(), which releases and retakes the same mutex.
class TM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TM_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() TM_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() TM_ACQUIRE() { lock_.lock(); }
  void unlock() TM_RELEASE() { lock_.unlock(); }

  [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace Base
