// Caller scopes: the walks over a thread's scopes, and the report to the end-of-job handler
// inside one.
#include "utils/internal/caller_scope.h"

namespace Utils::internal {

const char* activityOf(const void* owner) noexcept {
  for (const CallerScope* scope = innermostScope; scope != nullptr; scope = scope->outer) {
    if (scope->owner == owner) return scope->activity;
  }
  return nullptr;
}

std::uint32_t scopesOf(const void* owner) noexcept {
  std::uint32_t count = 0;
  for (const CallerScope* scope = innermostScope; scope != nullptr; scope = scope->outer) {
    if (scope->owner == owner) ++count;
  }
  return count;
}

void tellHandler(const JobEndHandler& handler, const JobOutcome& outcome) noexcept {
  CallerScope* const scope = innermostScope;
  const bool wasReporting = scope != nullptr && scope->reporting;
  if (scope != nullptr) scope->reporting = true;
  try {
    handler(outcome);
  } catch (...) {  // NOLINT(bugprone-empty-catch): documented on setJobEndHandler
  }
  if (scope != nullptr) scope->reporting = wasReporting;
}

}  // namespace Utils::internal
