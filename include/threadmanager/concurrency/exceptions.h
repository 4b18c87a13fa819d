#pragma once

// The exceptions of the task library: task_canceled and invalid_operation.

#include <exception>
#include <stdexcept>

namespace Concurrency {

// Thrown by cancel_current_task(), and by task::get() on a task that ended cancelled. A task
// body that lets it escape ends cancelled; the library catches it there.
class task_canceled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "task canceled"; }
};

// A call that the object's state does not allow, such as waiting on an empty task handle.
class invalid_operation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace Concurrency
