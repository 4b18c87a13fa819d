#pragma once

// Clang's thread-safety analysis for the library's own locks: a field says which mutex guards
// it, a function which mutex it needs held or must not hold, and a clang build with
// -Wthread-safety checks every access against that. Other compilers see empty macros. The
// library's mutex, Base::Mutex, and its scoped lock are in threadmanager/base/mutex.h.

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

#define TM_CAPABILITY(name) TM_THREAD_ANNOTATION(capability(name))
#define TM_SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)
#define TM_GUARDED_BY(m) TM_THREAD_ANNOTATION(guarded_by(m))
#define TM_REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TM_EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TM_ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TM_TRY_ACQUIRE(...) TM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TM_RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TM_ACQUIRED_AFTER(...) TM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TM_RETURN_CAPABILITY(m) TM_THREAD_ANNOTATION(lock_returned(m))
// For the few functions whose locking the analysis cannot follow (a lock taken in one function
// and released in another); each use says why beside it.
#define TM_NO_THREAD_SAFETY_ANALYSIS TM_THREAD_ANNOTATION(no_thread_safety_analysis)
