#pragma once

// Cooperative cancellation: a source that cancels, the tokens that tasks, waits and callbacks
// take from it, registrations of callbacks, and the running task's own token.

#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/callable.h"
#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"

namespace Concurrency {

class cancellation_token;
class cancellation_token_registration;

namespace internal {
struct CancelAccess;
}  // namespace internal

// Owner of one cancellation state: cancel() requests cancellation of every task that was
// created with one of its tokens, and runs the callbacks registered with them. A cancelled
// source never resets.
//
// Thread safety: every operation is safe from any thread, on distinct and on shared objects.
// Copies are handles to the same state, which lives as long as any source or token of it.
// Memory ordering: a thread that sees is_canceled() true also sees every write that the
// cancelling thread made before cancel(); so does every callback of the state.
class cancellation_token_source {
 public:
  cancellation_token_source();
  // Copies share the state. There is no move: a moved-from source would have no state, and
  // every operation must stay valid on every source.
  cancellation_token_source(const cancellation_token_source&) = default;
  cancellation_token_source& operator=(const cancellation_token_source&) = default;
  ~cancellation_token_source() = default;

  [[nodiscard]] cancellation_token get_token() const;

  // A new source that is cancelled as soon as any of `tokens` is (at once, if one of them is
  // cancelled already), as if by its own cancel(), on the thread that cancels that token. It
  // can be cancelled on its own too, which leaves the tokens alone. none() tokens never cancel
  // it. For work that must stop when its caller's work stops, or sooner:
  //   auto mine = cancellation_token_source::create_linked_source(get_current_task_token());
  //
  // Lifetime: the tokens keep no hold of the new source's state. The new state holds the
  // tokens' states, and its link with each of them (a callback registered with the token),
  // until it is cancelled or goes; then the links are deregistered, so a long-lived token does
  // not gather the links of sources that are gone.
  template <std::same_as<cancellation_token>... Tokens>
  requires(sizeof...(Tokens) > 0) [[nodiscard]] static cancellation_token_source
      create_linked_source(const Tokens&... tokens);

  // Sets the flag, then runs the callbacks registered with the state's tokens, on this thread,
  // one after another, oldest first; returns once they have run. Only the first cancel does
  // so: a later one returns at once, even while the first is still running callbacks. A late
  // cancel (after the tasks have ended) changes nothing for them. An exception that escapes a
  // callback here is dropped, so that the callbacks after it still run. A callback may destroy
  // the source whose cancel() runs it (its last one included): the cancel keeps the state alive
  // until it returns.
  void cancel() const noexcept;

  friend bool operator==(const cancellation_token_source& a,
                         const cancellation_token_source& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  friend struct internal::CancelAccess;

  explicit cancellation_token_source(internal::RefPtr<internal::CancelState> state) noexcept
      : state_(std::move(state)) {}
  [[nodiscard]] static cancellation_token_source linkedTo(const cancellation_token* tokens,
                                                          std::size_t count);

  internal::RefPtr<internal::CancelState> state_;
};

// A read-only view of a source's cancellation state, which can also have callbacks run when the
// source is cancelled. none() is the token that can never be cancelled; it is what tasks
// created without options carry.
//
// Callbacks: register_callback(f) has f run once when the source is cancelled, and returns a
// registration, which deregister_callback() takes to cancel that. The callback runs:
// - at once, on the registering thread, if the token is cancelled already (register_callback
//   then returns an empty registration, and an exception of the callback reaches its caller);
// - else on the thread that calls cancel(), inside that call, after the flag is set;
// - or, for a token that the layer cancels on its timer thread (a timeout), on a pool thread,
//   so that no callback holds up any other timeout.
// Never under a lock of the layer: a callback may register, deregister, cancel and wait. The
// callbacks of one source run one after another, oldest first. Callbacks are meant to be short,
// like continuations: one that blocks holds the cancelling thread (or a pool thread).
// A callable is destroyed once it has run, once it is deregistered, or with the state.
//
// Lifetime: a registration is a handle. Dropping it does not deregister; the callback stays
// until it runs or the state goes (with its last source and token). A cancellation_callback
// is the registration that deregisters itself when it goes out of scope. A callback that holds a
// token or source of its own state keeps that state alive until it runs or is deregistered.
//
// Memory ordering: a callback sees every write the cancelling thread made before cancel(). A
// thread that deregister_callback() returned to sees every write of the callback, if it ran.
class cancellation_token {
 public:
  [[nodiscard]] static cancellation_token none() noexcept { return cancellation_token{}; }

  [[nodiscard]] bool is_canceled() const noexcept { return state_ && state_->isCanceled(); }
  [[nodiscard]] bool is_cancelable() const noexcept { return static_cast<bool>(state_); }

  // Has `callback` run when the source is cancelled (see the class comment); copies or moves
  // it in first. An empty callable (an empty std::function, a null function pointer) throws
  // std::invalid_argument. The none() token never runs it, and returns an empty registration.
  template <internal::RegistrableCallback F>
  cancellation_token_registration register_callback(F&& callback) const;

  // Makes sure the callback of `registration` will not start. If it is running on another
  // thread, waits until it has returned and its callable is destroyed; if it is running on this
  // one (called from inside the callback itself), returns at once. An empty registration, or
  // one whose callback has run or was deregistered, changes nothing. A registration made with
  // another token's state throws std::invalid_argument. Waiting for a callback of another
  // token from inside a callback can wait for good if that callback waits for this one.
  void deregister_callback(const cancellation_token_registration& registration) const;

  friend bool operator==(const cancellation_token& a, const cancellation_token& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  friend struct internal::CancelAccess;
  friend class cancellation_token_source;
  friend cancellation_token get_current_task_token() noexcept;
  cancellation_token() noexcept = default;
  explicit cancellation_token(internal::RefPtr<internal::CancelState> state) noexcept
      : state_(std::move(state)) {}

  internal::RefPtr<internal::CancelState> state_;
};

// Inside a running task body or continuation: true once that task's token has been cancelled.
// False outside any task, and inside a task created without a token. One thread-local read and
// one atomic load, so long loops can ask on every turn.
[[nodiscard]] inline bool is_task_cancellation_requested() noexcept {
  const internal::CancelState* state = internal::currentCancelState;
  return state != nullptr && state->isCanceled();
}

// Inside a running task body or continuation: the token that task was created with, so that
// the tasks it creates with task_options(get_current_task_token()) are cancelled with it, and a
// blocking wait can be woken by a callback on it. none() (never cancelled) outside any task,
// and inside a task created without a token.
[[nodiscard]] cancellation_token get_current_task_token() noexcept;

// Ends the running task as cancelled by throwing task_canceled; never returns. Outside a task
// the exception simply reaches the caller.
[[noreturn]] void cancel_current_task();

// The handle that register_callback() returns, for deregister_callback(). Empty when made by
// default, or when the callback had nothing to wait for (it ran at once, or the token can
// never be cancelled). Copies refer to the same registration.
//
// Thread safety: distinct objects, safe; shared objects, every const operation.
class cancellation_token_registration {
 public:
  cancellation_token_registration() noexcept = default;

  friend bool operator==(const cancellation_token_registration& a,
                         const cancellation_token_registration& b) noexcept {
    return a.node_ == b.node_;
  }

 private:
  friend class cancellation_token;
  explicit cancellation_token_registration(internal::RefPtr<internal::CallbackNode> node) noexcept
      : node_(std::move(node)) {}

  internal::RefPtr<internal::CallbackNode> node_;
};

// A callback registered with a token for as long as this object lives, like std::stop_callback:
// the constructor registers it (cancellation_token::register_callback, so it runs at once, in
// the constructor, if the token is cancelled already), the destructor deregisters it
// (deregister_callback: once the destructor returns, the callback is not running on another
// thread and never will run). For a blocking call that has a hook to stop it:
//   cancellation_callback stop(get_current_task_token(), [&client] { client.cancel(); });
//   return client.call();
//
// Thread safety: the object itself is neither copied nor moved; the callback may run on the
// cancelling thread at any time while it lives. Destroying it from inside its own callback
// returns at once, as deregister_callback does there.
class cancellation_callback {
 public:
  template <internal::RegistrableCallback F>
  cancellation_callback(cancellation_token token, F&& callback)
      : token_(std::move(token)),
        registration_(token_.register_callback(std::forward<F>(callback))) {}
  cancellation_callback(const cancellation_callback&) = delete;
  cancellation_callback& operator=(const cancellation_callback&) = delete;
  ~cancellation_callback() { token_.deregister_callback(registration_); }

 private:
  cancellation_token token_;
  cancellation_token_registration registration_;
};

namespace internal {

// The shared state behind a source or a token, for the layer's own use.
struct CancelAccess {
  [[nodiscard]] static CancelState& state(const cancellation_token_source& source) noexcept {
    return *source.state_;
  }
  // Null for none().
  [[nodiscard]] static const RefPtr<CancelState>& state(const cancellation_token& token) noexcept {
    return token.state_;
  }
};

}  // namespace internal

template <std::same_as<cancellation_token>... Tokens>
requires(sizeof...(Tokens) > 0) cancellation_token_source
    cancellation_token_source::create_linked_source(const Tokens&... tokens) {
  const cancellation_token list[] = {tokens...};
  return linkedTo(list, sizeof...(Tokens));
}

template <internal::RegistrableCallback F>
cancellation_token_registration cancellation_token::register_callback(F&& callback) const {
  using Callable = std::decay_t<F>;
  internal::refuseEmpty(callback, "register_callback of an empty callable");
  if (!state_) return {};
  if (state_->isCanceled()) {
    Callable local(std::forward<F>(callback));
    local();
    return {};
  }
  internal::RefPtr<internal::CallbackNode> node =
      internal::makeRef<internal::CallbackOf<Callable>>(state_.get(), std::forward<F>(callback));
  if (!internal::addCallback(*state_, node)) {
    // Cancelled meanwhile: run it here, as if it had been registered after the cancel.
    node->invoke();
    return {};
  }
  return cancellation_token_registration(std::move(node));
}

inline void cancellation_token::deregister_callback(
    const cancellation_token_registration& registration) const {
  internal::CallbackNode* node = registration.node_.get();
  if (node == nullptr) return;
  if (node->owner != state_.get()) {
    throw std::invalid_argument("deregister_callback of another token's registration");
  }
  internal::removeCallback(*state_, *node);
}

}  // namespace Concurrency
