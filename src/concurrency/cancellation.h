#pragma once

#include <atomic>

#include "concurrency/exceptions.h"
#include "concurrency/internal/futex.h"
#include "concurrency/internal/ref_ptr.h"

namespace Concurrency {

namespace details {

// Something to be told once when a token is cancelled, while it waits in the token's list: a
// suspended coroutine, so that it resumes without waiting for what it awaits. Only the layer's
// own code is told, never user code; it must not block, nor add or remove waiters of the
// token that tells it.
class CancelWaiter {
 public:
  CancelWaiter() = default;
  CancelWaiter(const CancelWaiter&) = delete;
  CancelWaiter& operator=(const CancelWaiter&) = delete;

  virtual void tokenCanceled() noexcept = 0;

  // The token's list; only that token touches them, under its lock.
  CancelWaiter* previousWaiter = nullptr;
  CancelWaiter* nextWaiter = nullptr;
  bool waiting = false;

 protected:
  ~CancelWaiter() = default;
};

// The state that one cancellation_token_source and all its tokens share.
class CancelState final : public RefCounted {
 public:
  std::atomic<bool> canceled{false};

  // Puts `waiter` in the list that the first cancel() tells, unless the state is cancelled
  // already: then it returns false and keeps nothing.
  [[nodiscard]] bool addWaiter(CancelWaiter* waiter) noexcept;
  // Takes `waiter` out of the list. False when cancel() has taken it already, to tell it: it is
  // told, or being told, on the cancelling thread.
  bool removeWaiter(CancelWaiter* waiter) noexcept;
  // Tells every waiter, after the lock is let go. Called once, by the cancel() that set
  // `canceled`.
  void tellWaiters() noexcept;

 private:
  CompactMutex waitersMutex_;
  CancelWaiter* waiters_ = nullptr;  // guarded by waitersMutex_
};

// The token of the task body or continuation running on this thread, or null outside any task.
// constinit lets the inline query below read it directly instead of through a TLS wrapper call.
extern constinit thread_local const CancelState* currentCancelState;

}  // namespace details

class cancellation_token;

// Owner of one cancellation state: cancel() requests cancellation of every task that was
// created with one of its tokens. A cancelled source never resets.
//
// Thread safety: every operation is safe from any thread, on distinct and on shared objects.
// Copies are handles to the same state, which lives as long as any source or token of it.
// Memory ordering: a thread that sees is_canceled() true also sees every write that the
// cancelling thread made before cancel().
class cancellation_token_source {
 public:
  cancellation_token_source();
  // Copies share the state. There is no move: a moved-from source would have no state, and
  // every operation must stay valid on every source.
  cancellation_token_source(const cancellation_token_source&) = default;
  cancellation_token_source& operator=(const cancellation_token_source&) = default;
  ~cancellation_token_source() = default;

  [[nodiscard]] cancellation_token get_token() const;

  // Idempotent; a late cancel (after the tasks have ended) changes nothing for them.
  void cancel() const noexcept;

  friend bool operator==(const cancellation_token_source& a,
                         const cancellation_token_source& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  details::RefPtr<details::CancelState> state_;
};

// A read-only view of a source's cancellation state. none() is the token that can never be
// cancelled; it is what tasks created without options carry.
class cancellation_token {
 public:
  [[nodiscard]] static cancellation_token none() noexcept { return cancellation_token{}; }

  [[nodiscard]] bool is_canceled() const noexcept {
    return state_ && state_->canceled.load(std::memory_order_acquire);
  }
  [[nodiscard]] bool is_cancelable() const noexcept { return static_cast<bool>(state_); }

  friend bool operator==(const cancellation_token& a, const cancellation_token& b) noexcept {
    return a.state_ == b.state_;
  }

  // The shared state, for the layer's own use; null for none().
  [[nodiscard]] const details::RefPtr<details::CancelState>& state() const noexcept {
    return state_;
  }

 private:
  friend class cancellation_token_source;
  cancellation_token() noexcept = default;
  explicit cancellation_token(details::RefPtr<details::CancelState> state) noexcept
      : state_(std::move(state)) {}

  details::RefPtr<details::CancelState> state_;
};

// Inside a running task body or continuation: true once that task's token has been cancelled.
// False outside any task, and inside a task created without a token. One thread-local read and
// one atomic load, so long loops can ask on every turn.
[[nodiscard]] inline bool is_task_cancellation_requested() noexcept {
  const details::CancelState* state = details::currentCancelState;
  return state != nullptr && state->canceled.load(std::memory_order_acquire);
}

// Ends the running task as cancelled by throwing task_canceled; never returns. Outside a task
// the exception simply reaches the caller.
[[noreturn]] void cancel_current_task();

}  // namespace Concurrency
