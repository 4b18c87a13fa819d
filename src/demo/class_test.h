#pragma once

#include <string>

// The demo's long job: a counting loop that honours its timeout by asking, once per turn,
// whether the task running it has been asked to cancel.
//
// ClassTest has no state, so one object may serve any number of jobs on any threads at the same
// time. Jobs hold a plain pointer to it; its owner keeps it alive until those jobs have ended.
class ClassTest {
 public:
  ClassTest() = default;
  ~ClassTest() = default;

  // Runs limit - 1 turns (none when limit < 2), each one division of `limit` by the turn number
  // followed by the cancellation query. Writes exactly one line: "label -- limit" when the
  // turns run out, or "label -- Cancelled (timeout)" as soon as the query answers true, after
  // which it ends the running task as cancelled through Concurrency::cancel_current_task(),
  // whose task_canceled exception it does not catch. Outside a task the query is always false.
  // `spareA` and `spareB` are accepted and not used.
  void longComputation(std::string label, int limit, int spareA, int spareB);
};
