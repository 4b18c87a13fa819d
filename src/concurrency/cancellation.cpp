#include "concurrency/cancellation.h"

namespace Concurrency {

namespace details {
constinit thread_local const CancelState* currentCancelState = nullptr;
}  // namespace details

cancellation_token_source::cancellation_token_source()
    : state_(details::makeRef<details::CancelState>()) {}

cancellation_token cancellation_token_source::get_token() const {
  return cancellation_token{state_};
}

void cancellation_token_source::cancel() const noexcept {
  state_->canceled.store(true, std::memory_order_release);
}

void cancel_current_task() { throw task_canceled{}; }

}  // namespace Concurrency
