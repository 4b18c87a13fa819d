/*
 * Times spin_for on the steady clock: positive waits must not end early, and negative ones must
 * not wait.
 */
#include "threadmanager/concurrency/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(SpinWait, ReturnsNoEarlierThanTheDurationAsked) {
  const std::chrono::nanoseconds durations[] = {0ns, 1us, 50us, 2ms};
  for (const std::chrono::nanoseconds duration : durations) {
    const auto start = std::chrono::steady_clock::now();
    Concurrency::spin_for(duration);
    EXPECT_GE(std::chrono::steady_clock::now() - start, duration) << duration.count() << " ns";
  }
}

TEST(SpinWait, ANegativeDurationReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  Concurrency::spin_for(-1s);
  // The limit equals the magnitude passed, so spinning for its absolute value would take at least
  // 1s and fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
