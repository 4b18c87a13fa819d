#pragma once

// Clang's thread-safety analysis for the library's own locks: a field says which mutex guards
// it, a function which mutex it needs held or must not hold, and a clang build with
// -Wthread-safety checks every access against that. Other compilers see empty macros and the
// plain standard types underneath, so the wrappers cost nothing at run time.
//
// std::mutex carries no annotations in libstdc++, hence the thin wrappers: Base::Mutex is a
// std::mutex that the analysis knows as a capability, and Base::MutexLock holds one for a
// scope, as std::unique_lock does (it can be released and taken again, and lends its
// std::unique_lock to a condition variable). A predicate that a condition variable evaluates is
// a lambda, which the analysis reads apart from the lock held around it: write the wait as a loop
// in the function that holds the lock instead.
#include <mutex>

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

#define TM_CAPABILITY(name) TM_THREAD_ANNOTATION(capability(name))
#define TM_SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)
#define TM_GUARDED_BY(m) TM_THREAD_ANNOTATION(guarded_by(m))
#define TM_PT_GUARDED_BY(m) TM_THREAD_ANNOTATION(pt_guarded_by(m))
#define TM_REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TM_EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TM_ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TM_TRY_ACQUIRE(...) TM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TM_RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TM_ACQUIRED_BEFORE(...) TM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TM_ACQUIRED_AFTER(...) TM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TM_RETURN_CAPABILITY(m) TM_THREAD_ANNOTATION(lock_returned(m))
// For the few functions whose locking the analysis cannot follow (a lock taken in one function
// and released in another); each use says why beside it.
#define TM_NO_THREAD_SAFETY_ANALYSIS TM_THREAD_ANNOTATION(no_thread_safety_analysis)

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
