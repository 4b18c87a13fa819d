#include "concurrency/cancellation.h"

#include <mutex>
#include <utility>

#include "concurrency/internal/work_item.h"

namespace Concurrency {

namespace details {
constinit thread_local const CancelState* currentCancelState = nullptr;

bool CancelState::addWaiter(CancelWaiter* waiter) noexcept {
  // cancel() sets the flag before it takes the lock to empty the list: a waiter added under
  // the lock while the flag is clear is in the list that cancel() takes.
  const std::lock_guard lock(waitersMutex_);
  if (canceled.load(std::memory_order_acquire)) return false;
  waiter->previousWaiter = nullptr;
  waiter->nextWaiter = waiters_;
  if (waiters_ != nullptr) waiters_->previousWaiter = waiter;
  waiters_ = waiter;
  waiter->waiting = true;
  return true;
}

bool CancelState::removeWaiter(CancelWaiter* waiter) noexcept {
  const std::lock_guard lock(waitersMutex_);
  if (!waiter->waiting) return false;
  waiter->waiting = false;
  if (waiter->previousWaiter != nullptr) {
    waiter->previousWaiter->nextWaiter = waiter->nextWaiter;
  } else {
    waiters_ = waiter->nextWaiter;
  }
  if (waiter->nextWaiter != nullptr) waiter->nextWaiter->previousWaiter = waiter->previousWaiter;
  return true;
}

void CancelState::tellWaiters() noexcept {
  CancelWaiter* taken = nullptr;
  {
    const std::lock_guard lock(waitersMutex_);
    taken = std::exchange(waiters_, nullptr);
    // Out of the list from here on: removeWaiter() leaves their links alone, and they are
    // this thread's to follow.
    for (CancelWaiter* waiter = taken; waiter != nullptr; waiter = waiter->nextWaiter) {
      waiter->waiting = false;
    }
  }
  while (taken != nullptr) {
    CancelWaiter* next = taken->nextWaiter;  // telling may free the waiter
    taken->tokenCanceled();
    taken = next;
  }
}
}  // namespace details

cancellation_token_source::cancellation_token_source()
    : state_(details::makeRef<details::CancelState>()) {}

cancellation_token cancellation_token_source::get_token() const {
  return cancellation_token{state_};
}

// The pool hears of the first cancel of each source, so that bodies of the source's tokens
// that wait for a thread end unrun without waiting any longer (see thread_pool.cpp).
void cancellation_token_source::cancel() const noexcept {
  if (!state_->canceled.exchange(true, std::memory_order_acq_rel)) {
    details::noteCancellation();
    state_->tellWaiters();
  }
}

void cancel_current_task() { throw task_canceled{}; }

}  // namespace Concurrency
