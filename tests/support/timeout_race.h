#pragma once

// The race of a body against its timeout as one table of cases, which every primitive that
// guards work with a timeout ends the same way: how the guarded task ends, whether the timeout
// cancelled its source, and whether the task may end before the timeout (only a body that
// returned first). The tests of Concurrency::create_task_with_timeout and of
// Utils::Task::cancelAfterTimeout run it; each body runs under the source's token.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/task_outcome.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"

namespace timeoutrace {

// What a body that fails throws.
struct BodyFailure : std::runtime_error {
  BodyFailure() : std::runtime_error("body failure") {}
};

struct Case {
  const char* name;
  void (*body)();
  tasktest::Ended ends;
  bool sourceCancelled;
  bool endsBeforeTheTimeout;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::string nameOf(const testing::TestParamInfo<Case>& row) { return row.param.name; }

inline void returns() {}
inline void throws() { throw BodyFailure(); }
inline void cancelsItself() { Concurrency::cancel_current_task(); }
// Polls its token until the timeout cancels it, then returns: it still completes.
inline void returnsOnceCancelled() {
  const auto giveUp = std::chrono::steady_clock::now() + waiting::kDeadline;
  while (!Concurrency::is_task_cancellation_requested() &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(waiting::kPollInterval);
  }
}

inline const Case kCases[] = {
    {"Returns", returns, tasktest::Ended::completed, false, true},
    {"Throws", throws, tasktest::Ended::faulted, true, false},
    {"CancelsItself", cancelsItself, tasktest::Ended::canceled, true, false},
    {"ReturnsOnceCancelled", returnsOnceCancelled, tasktest::Ended::completed, true, false},
};

// Time is the subject here: a source that must stay uncancelled is looked at once the timeout
// has elapsed with this margin, as nothing signals that a timer did not fire.
inline constexpr std::chrono::seconds kUncancelledMargin{1};

}  // namespace timeoutrace
