// The one check of a timeout, shared by Task and ThreadManager.
#include "utils/internal/timeout.h"

#include <stdexcept>
#include <string>

#include "threadmanager/utils/task.h"

namespace Utils::internal {

std::int32_t timeoutInMs(std::chrono::milliseconds timeout, const char* owner) {
  // Compared as chrono durations, whose count is wider than 32 bits, so an oversized value is
  // caught before the cast below could truncate it; 0 and the maximum itself pass.
  if (timeout < std::chrono::milliseconds::zero() || timeout > kLongestTimeout) {
    throw std::out_of_range(std::string(owner) + " timeout must be 0 to " +
                            std::to_string(kLongestTimeout.count()) + " ms, not " +
                            std::to_string(timeout.count()));
  }
  return static_cast<std::int32_t>(timeout.count());
}

std::int32_t timeoutInMs(int seconds, const char* owner) {
  // Tested in seconds, before the multiplication: 2147483 gives 2147483000, which fits a 32-bit
  // int, while 2147484 * 1000 would already overflow.
  if (seconds < 0 || seconds > Task::kMaxTimeoutSeconds) {
    throw std::out_of_range(std::string(owner) + " timeout must be 0 to " +
                            std::to_string(Task::kMaxTimeoutSeconds) + " seconds, not " +
                            std::to_string(seconds));
  }
  return seconds * 1000;
}

}  // namespace Utils::internal
