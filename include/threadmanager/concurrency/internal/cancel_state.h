#pragma once

// The state that a cancellation source shares with its tokens, and the callbacks registered
// with it: what cancellation.h builds on, and what the layer's timer thread cancels through.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/internal/block_cache.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/ref_ptr.h"

namespace Concurrency::internal {

class CallbackRegistry;

// The state that one cancellation_token_source and all its tokens share: one word, which holds
// the cancelled flag in its low bit and, once a callback or a waiter has been added, the address
// of the registry that lists them in the rest. Setting the flag and reading the registry are one
// atomic step, so a registration either finds the flag or is seen by the cancel.
//
// Counted on its own instead of through RefCounted, with the same rules (RefPtr works with
// either): without a virtual table, the count and the word take the room of RefCounted's
// table pointer and count, so a token that never takes a callback costs no more than a bare
// flag would.
class CancelState final {
 public:
  CancelState() noexcept = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();

  static void* operator new(std::size_t size) { return allocateBlock(size); }
  static void operator delete(void* block, std::size_t size) noexcept { freeBlock(block, size); }

  void addRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The acq_rel decrement makes every write of every former owner visible to the destructor.
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Takes a reference unless the count has reached zero (the state is being destroyed): for a
  // holder of a plain pointer whose destruction the state's end waits for, such as the callback
  // that a linked source registers with each token it is linked to.
  [[nodiscard]] bool tryAddRef() const noexcept {
    std::uint32_t refs = refs_.load(std::memory_order_relaxed);
    while (refs != 0) {
      if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  [[nodiscard]] bool isCanceled() const noexcept {
    return (word_.load(std::memory_order_acquire) & kCanceled) != 0;
  }

 private:
  friend class CallbackRegistry;

  static constexpr std::uintptr_t kCanceled = 1;
  mutable std::atomic<std::uint32_t> refs_{1};
  std::atomic<std::uintptr_t> word_{0};
};

// The token of the task body or continuation running on this thread, or null outside any task.
// constinit lets the inline query in cancellation.h read it directly instead of through a TLS
// wrapper call.
extern constinit thread_local const CancelState* currentCancelState;

// What cancellation_token::register_callback() accepts: a callable whose decayed copy, the one
// that a CallbackOf keeps, can be called with no arguments.
template <class F>
concept RegistrableCallback = std::is_invocable_v<std::add_lvalue_reference_t<std::decay_t<F>>>;

// One callback registered with a cancellation state. The state's registry holds a reference
// while the node waits in its list, the registration handles hold the others.
class CallbackNode : public RefCounted {
 public:
  enum class Stage : std::uint32_t { waiting, running, finished };

  explicit CallbackNode(const CancelState* state) noexcept : owner(state) {}

  // Calls the callable; may throw what it throws.
  virtual void invoke() = 0;
  // Destroys the callable (and what it captured); called once it has run or will never run.
  virtual void dropCallable() noexcept = 0;

  // The state the node was registered with, so that a registration of another token is refused.
  const CancelState* const owner;
  // waiting: in the registry's list; running: popped and being called by the cancelling
  // thread; finished: ran or was deregistered, and its callable is gone. Changed under the
  // registry's lock, but for the end of a run, which only the runner makes; a deregistering
  // thread waits on it.
  std::atomic<Stage> stage{Stage::waiting};
  // Its place in the registry's list, which only that list touches.
  ListLinks<CallbackNode> links;

 protected:
  ~CallbackNode() override = default;
};

template <class F>
class CallbackOf final : public CallbackNode {
 public:
  template <class G>
  CallbackOf(const CancelState* state, G&& callable)
      : CallbackNode(state), callable_(std::in_place, std::forward<G>(callable)) {}

  void invoke() override { (*callable_)(); }
  void dropCallable() noexcept override { callable_.reset(); }

 private:
  std::optional<F> callable_;
};

// Something of the layer's own, told once when its state is cancelled while it waits in the
// state's list of waiters: a suspended coroutine, so that it resumes without waiting for what it
// awaits. The owner embeds the waiter and keeps a reference to the state while it is listed, so
// that a wait allocates nothing and no waiter is still listed when the registry goes.
// tokenCanceled() runs on the cancelling thread, or on a pool thread for cancelFromTimerThread(),
// after the flag is set and with no lock held; it must not block, and may free the waiter.
class CancelWaiter {
 public:
  CancelWaiter() = default;
  CancelWaiter(const CancelWaiter&) = delete;
  CancelWaiter& operator=(const CancelWaiter&) = delete;

  virtual void tokenCanceled() noexcept = 0;

  // Its place in the registry's list of waiters, which only that list touches.
  ListLinks<CancelWaiter> links;

 protected:
  ~CancelWaiter() = default;
};

// Lists `waiter` with `state`, unless the state is cancelled already: then returns false and
// keeps nothing. The first callback or waiter of a state makes its registry, which may throw
// std::bad_alloc, and then nothing is kept either. Safe from any thread.
[[nodiscard]] bool addWaiter(CancelState& state, CancelWaiter& waiter);

// Takes `waiter` out of the list of `state`. False when a cancel has taken it already: the cancel
// tells it, or is telling it, and the owner must keep it alive until then.
bool removeWaiter(CancelState& state, CancelWaiter& waiter) noexcept;

// Adds `node` to the callbacks of `state`, unless the state is cancelled already: then returns
// false and keeps nothing, and the caller runs the callback itself. Safe from any thread.
[[nodiscard]] bool addCallback(CancelState& state, const RefPtr<CallbackNode>& node);

// Takes `node` out of the callbacks of `state` (see cancellation_token::deregister_callback).
void removeCallback(CancelState& state, CallbackNode& node) noexcept;

// Cancels `state` (a source's state(), a token's *state()) as cancellation_token_source::cancel()
// does, but runs no user code on the calling thread: the waiters and the callbacks of the state go
// to the pool as one step, which tells the waiters, then runs the callbacks one after another. For
// the layer's timer thread, which must never be held up by a callback, since every other timeout
// waits behind it. Safe from any thread; never blocks; allocates nothing. True for the call that
// cancelled the state, false if it was cancelled already.
bool cancelFromTimerThread(CancelState& state) noexcept;

}  // namespace Concurrency::internal
