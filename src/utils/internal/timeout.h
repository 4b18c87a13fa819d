// The one check of a timeout, shared by Task and ThreadManager: what range a timeout may take,
// in milliseconds and in whole seconds, and what is thrown outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace Utils::internal {

// The longest timeout: the largest number of milliseconds a signed 32-bit integer holds, which
// is what a Task keeps and what the timer service takes. Task::kMaxTimeoutSeconds is the most
// whole seconds within it.
inline constexpr std::chrono::milliseconds kLongestTimeout{
    std::numeric_limits<std::int32_t>::max()};

// `timeout` in milliseconds, from 0 to kLongestTimeout; throws std::out_of_range outside that,
// naming `owner` (the class whose timeout it is).
[[nodiscard]] std::int32_t timeoutInMs(std::chrono::milliseconds timeout, const char* owner);
// `seconds` in milliseconds, from 0 to Task::kMaxTimeoutSeconds seconds; throws
// std::out_of_range outside that, naming `owner`.
[[nodiscard]] std::int32_t timeoutInMs(int seconds, const char* owner);

}  // namespace Utils::internal
