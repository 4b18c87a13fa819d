// Caller scopes: which of a manager's job bodies and workers the calling thread is inside, so
// that a call back into the manager from its own code (a job, a job's copy or destruction, the
// end-of-job handler) can tell that it would wait for itself, and say what it came from.
#pragma once

#include <cstdint>

#include "threadmanager/utils/thread_manager.h"

namespace Utils::internal {

// The manager job bodies and workers that the calling thread is inside, innermost first. A body
// and a worker loop each push an entry on their way in and pop it on their way out. `owner` is
// the body counter of a body's manager (which the body keeps alive, so the address is never
// reused while the entry exists) or the manager of a worker.
// A worker also names the user code it is running (`activity`), so that a call that cannot be
// served from there says what it came from; `reporting` says that the end-of-job handler runs
// in the scope now, which a refused call names instead.
struct CallerScope {
  const void* owner;
  CallerScope* outer;
  const char* activity;
  bool reporting = false;
};
inline constinit thread_local CallerScope* innermostScope = nullptr;

// One scope, entered for the lifetime of the object, on the thread that made it.
class ScopeEntry {
 public:
  explicit ScopeEntry(const void* owner, const char* activity = "a job's body") noexcept
      : entry_{owner, innermostScope, activity} {
    innermostScope = &entry_;
  }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;
  ~ScopeEntry() { innermostScope = entry_.outer; }

  void doing(const char* activity) noexcept { entry_.activity = activity; }

 private:
  CallerScope entry_;
};

// What the innermost scope of `owner` on this thread is running; null outside its scopes.
[[nodiscard]] const char* activityOf(const void* owner) noexcept;
// How many scopes of `owner` this thread is inside.
[[nodiscard]] std::uint32_t scopesOf(const void* owner) noexcept;

// What a worker runs of user code, for activityOf.
inline constexpr const char* kCopyingJob = "the copy of a job that a worker makes for its Task";
inline constexpr const char* kReleasingJob =
    "the destruction of a job's copy, or the end-of-job handler of a job that did not run, on a "
    "worker";
inline constexpr const char* kReportingDropped =
    "the end-of-job handler of a job that shutdown dropped, on the thread that shuts down";

// Tells the end-of-job handler. Every report is made inside a scope of the manager (the body's,
// the worker's, or that of the thread that shuts down), which is marked as reporting while the
// handler runs. What it throws has nobody to go to: a pool thread or a worker must go on, and
// the job's end is already decided.
void tellHandler(const JobEndHandler& handler, const JobOutcome& outcome) noexcept;

}  // namespace Utils::internal
