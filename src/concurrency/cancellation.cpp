#include "concurrency/cancellation.h"

#include "concurrency/internal/work_item.h"

namespace Concurrency {

namespace details {
constinit thread_local const CancelState* currentCancelState = nullptr;
}  // namespace details

cancellation_token_source::cancellation_token_source()
    : state_(details::makeRef<details::CancelState>()) {}

cancellation_token cancellation_token_source::get_token() const {
  return cancellation_token{state_};
}

// The pool hears of the first cancel of each source, so that bodies of the source's tokens
// that wait for a thread end unrun without waiting any longer (see thread_pool.cpp).
void cancellation_token_source::cancel() const noexcept {
  if (!state_->canceled.exchange(true, std::memory_order_acq_rel)) details::noteCancellation();
}

void cancel_current_task() { throw task_canceled{}; }

}  // namespace Concurrency
