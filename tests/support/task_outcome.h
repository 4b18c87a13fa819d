#pragma once

// How a task ended, for tests that compare ends: waits for the task and tells a faulted task
// apart from a cancelled one even when its exception is a task_canceled.
#include <exception>
#include <ostream>
#include <string>

#include "threadmanager/concurrency/task.h"

namespace tasktest {

enum class Ended { completed, canceled, faulted };

inline std::ostream& operator<<(std::ostream& out, Ended how) {
  switch (how) {
    case Ended::completed:
      return out << "completed";
    case Ended::canceled:
      return out << "canceled";
    case Ended::faulted:
      return out << "faulted";
  }
  return out;
}

struct Outcome {
  Ended how;
  std::string error;  // what() of the exception when faulted
};

template <class T>
[[nodiscard]] Outcome outcomeOf(const Concurrency::task<T>& t) {
  try {
    return {t.wait() == Concurrency::task_status::completed ? Ended::completed : Ended::canceled,
            ""};
  } catch (const std::exception& e) {
    return {Ended::faulted, e.what()};
  }
}

}  // namespace tasktest
