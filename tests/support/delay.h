#pragma once

// A delay to co_await, for the coroutine tests and benchmarks: a task that completes once
// `delay` has elapsed, as the task library's own delay will. Everything that awaits a delay goes
// through delayFor(), so that taking the library's facility instead changes its one line.
#include <chrono>
#include <memory>

#include "concurrency/message_blocks.h"
#include "concurrency/task.h"

namespace tasktest {

// A one-shot timer whose delivery sets an event. The call comes before the timer, so that the
// timer, destroyed first, stops delivering before the call goes.
struct DelayBlocks {
  explicit DelayBlocks(std::chrono::milliseconds delay)
      : fire([this](const int&) { static_cast<void>(elapsed.set()); }),
        clock(static_cast<unsigned int>(delay.count()), 0, &fire) {}

  Concurrency::task_completion_event<void> elapsed;
  Concurrency::call<int> fire;
  Concurrency::timer<int> clock;
};

// Completes once `delay` has elapsed; the blocks go in a step after that, on the pool, never
// inside their own delivery. A co_await of it under a cancelled token resumes at once with
// task_canceled, and the timer then runs out on its own.
[[nodiscard]] inline Concurrency::task<void> delayFor(std::chrono::milliseconds delay) {
  auto blocks = std::make_shared<DelayBlocks>(delay);
  blocks->clock.start();
  const Concurrency::task<void> elapsed(blocks->elapsed);
  static_cast<void>(elapsed.then([blocks] {}));
  return elapsed;
}

}  // namespace tasktest
