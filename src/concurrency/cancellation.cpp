// Cancellation sources and tokens: the registry of a state's callbacks and waiters, made on
// the first registration, and what cancel() runs.
#include "threadmanager/concurrency/cancellation.h"

#include <thread>
#include <utility>
#include <vector>

#include "threadmanager/base/thread_annotations.h"
#include "threadmanager/concurrency/internal/compact_mutex.h"
#include "threadmanager/concurrency/internal/intrusive_list.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace Concurrency {

namespace internal {
constinit thread_local const CancelState* currentCancelState = nullptr;

// The callbacks and the waiters of one cancellation state, made on the first registration of
// either and freed with the state. The callbacks' list is in registration order; a cancel takes
// the nodes from its front one at a time, and runs each with the lock released, so that a
// callback may register, deregister or cancel. The waiters run only the layer's own code, so a
// cancel takes their whole list at once and tells them before the first callback, which may
// block. An addition checks the flag under the lock: the cancel set the flag before it first
// took the lock, so an addition that comes after the last node was taken finds the flag set, and
// none is lost.
class CallbackRegistry final : public WorkItem {
 public:
  explicit CallbackRegistry(CancelState& state) noexcept : state_(state) {}
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  ~CallbackRegistry() {
    // The state is going: nothing can cancel it any more, and the callbacks left never run. No
    // waiter is left, since a listed waiter's owner holds the state.
    while (CallbackNode* node = callbacks_.popFront()) {
      node->stage.store(CallbackNode::Stage::finished, std::memory_order_release);
      node->dropCallable();
      node->release();
    }
  }

  [[nodiscard]] static CallbackRegistry* of(std::uintptr_t word) noexcept {
    return reinterpret_cast<CallbackRegistry*>(word & ~CancelState::kCanceled);
  }
  [[nodiscard]] static CallbackRegistry* of(const CancelState& state) noexcept {
    return of(state.word_.load(std::memory_order_acquire));
  }

  // Sets the flag; true for the call that set it, with the registry as it was then.
  [[nodiscard]] static bool setFlag(CancelState& state, CallbackRegistry*& registry) noexcept {
    const std::uintptr_t before =
        state.word_.fetch_or(CancelState::kCanceled, std::memory_order_acq_rel);
    if ((before & CancelState::kCanceled) != 0) return false;
    registry = of(before);
    noteCancellation();
    return true;
  }

  // The state's registry, made now if it has none; null once the state is cancelled.
  [[nodiscard]] static CallbackRegistry* install(CancelState& state) {
    std::uintptr_t word = state.word_.load(std::memory_order_acquire);
    if ((word & CancelState::kCanceled) != 0) return nullptr;
    if (CallbackRegistry* existing = of(word)) return existing;
    auto* made = new CallbackRegistry(state);
    static_assert(alignof(CallbackRegistry) > CancelState::kCanceled);
    while (!state.word_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(made),
                                              std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      if ((word & CancelState::kCanceled) != 0 || of(word) != nullptr) {
        delete made;
        return of(word);
      }
    }
    return made;
  }

  [[nodiscard]] bool add(const RefPtr<CallbackNode>& node) {
    const CompactMutexLock lock(mutex_);
    if (state_.isCanceled()) return false;
    node->addRef();  // the list's
    callbacks_.pushBack(*node);
    return true;
  }

  [[nodiscard]] bool add(CancelWaiter& waiter) noexcept {
    const CompactMutexLock lock(mutex_);
    if (state_.isCanceled()) return false;
    waiters_.pushFront(waiter);
    return true;
  }

  [[nodiscard]] bool remove(CancelWaiter& waiter) noexcept {
    const CompactMutexLock lock(mutex_);
    if (!waiters_.contains(waiter)) return false;
    waiters_.erase(waiter);
    return true;
  }

  void remove(CallbackNode& node) noexcept {
    CompactMutexLock lock(mutex_);
    // Acquire: a run's end is published without the lock, and what the callback wrote must be
    // visible to the caller once this returns.
    switch (node.stage.load(std::memory_order_acquire)) {
      case CallbackNode::Stage::waiting:
        callbacks_.erase(node);
        node.stage.store(CallbackNode::Stage::finished, std::memory_order_release);
        lock.unlock();
        node.dropCallable();
        node.release();  // the list's
        return;
      case CallbackNode::Stage::running:
        if (runner_ == std::this_thread::get_id()) return;  // from inside the callback
        lock.unlock();
        for (;;) {
          const CallbackNode::Stage now = node.stage.load(std::memory_order_acquire);
          if (now == CallbackNode::Stage::finished) return;
          node.stage.wait(now, std::memory_order_acquire);
        }
      case CallbackNode::Stage::finished:
        return;
    }
  }

  // Tells every listed waiter, with the lock released. Each is marked out of the list before the
  // lock goes, so that its owner's removal leaves its links to this thread, which reads a
  // waiter's next before telling it, since telling may free it.
  void tellWaiters() noexcept {
    CancelWaiter* taken = nullptr;
    {
      const CompactMutexLock lock(mutex_);
      taken = waiters_.detachAll();
    }
    while (taken != nullptr) {
      CancelWaiter* const next = Waiters::next(*taken);
      taken->tokenCanceled();
      taken = next;
    }
  }

  // Tells the waiters, then runs the callbacks; what the cancel of the state does once.
  void cancelAll() noexcept {
    tellWaiters();
    runAll();
  }

  // Runs the callbacks in the list, oldest first, until it is empty. An exception of a callback
  // is dropped: the cancel that runs it cannot throw, and the callbacks after it must still run.
  void runAll() noexcept {
    for (;;) {
      CallbackNode* node = nullptr;
      {
        const CompactMutexLock lock(mutex_);
        node = callbacks_.popFront();
        if (node == nullptr) return;
        runner_ = std::this_thread::get_id();
        node->stage.store(CallbackNode::Stage::running, std::memory_order_relaxed);
      }
      try {
        node->invoke();
      } catch (...) {
      }
      node->dropCallable();
      node->stage.store(CallbackNode::Stage::finished, std::memory_order_release);
      node->stage.notify_all();
      node->release();  // the list's
    }
  }

  // Hands cancelAll() to the pool, holding the state until it has run.
  void cancelAllOnPool() noexcept {
    state_.addRef();
    schedule(this);
  }

 private:
  // The pool's step of cancelAllOnPool(); the release may free the state, and this registry with
  // it.
  void execute() noexcept override {
    cancelAll();
    state_.release();
  }

  using Callbacks = DoublyLinkedList<CallbackNode, &CallbackNode::links>;
  using Waiters = DoublyLinkedList<CancelWaiter, &CancelWaiter::links>;

  CancelState& state_;
  CompactMutex mutex_;
  Callbacks callbacks_ TM_GUARDED_BY(mutex_);  // in registration order
  // Unordered, since the waiters are told all at once.
  Waiters waiters_ TM_GUARDED_BY(mutex_);
  // The thread that runs the callbacks, once the cancel has begun to: the state is cancelled
  // once, and that cancel runs every callback on one thread.
  std::thread::id runner_ TM_GUARDED_BY(mutex_);
};

CancelState::~CancelState() { delete CallbackRegistry::of(word_.load(std::memory_order_acquire)); }

bool addCallback(CancelState& state, const RefPtr<CallbackNode>& node) {
  CallbackRegistry* registry = CallbackRegistry::install(state);
  return registry != nullptr && registry->add(node);
}

bool addWaiter(CancelState& state, CancelWaiter& waiter) {
  CallbackRegistry* registry = CallbackRegistry::install(state);
  return registry != nullptr && registry->add(waiter);
}

bool removeWaiter(CancelState& state, CancelWaiter& waiter) noexcept {
  // A listed waiter has made the registry, and only the state's end frees it.
  CallbackRegistry* registry = CallbackRegistry::of(state);
  return registry != nullptr && registry->remove(waiter);
}

void removeCallback(CancelState& state, CallbackNode& node) noexcept {
  // A node that was added has made the registry, and only the state's end frees it.
  if (CallbackRegistry* registry = CallbackRegistry::of(state)) registry->remove(node);
}

bool cancelFromTimerThread(CancelState& state) noexcept {
  CallbackRegistry* registry = nullptr;
  if (!CallbackRegistry::setFlag(state, registry)) return false;
  if (registry != nullptr) registry->cancelAllOnPool();
  return true;
}

}  // namespace internal

cancellation_token_source::cancellation_token_source()
    : state_(internal::makeRef<internal::CancelState>()) {}

cancellation_token cancellation_token_source::get_token() const {
  return cancellation_token{state_};
}

namespace {

// The links of a linked source with its tokens, kept as a callback of the linked source's own
// state: it runs (doing nothing) when that state is cancelled, or is dropped with the state, and
// either way its destruction deregisters the callbacks it made with the tokens. Deregistering
// waits for one that is running on another thread, so no token's callback can still be using
// the linked state's pointer once the state is gone.
class SourceLinks {
 public:
  SourceLinks() = default;
  SourceLinks(SourceLinks&&) noexcept = default;
  SourceLinks& operator=(SourceLinks&&) = delete;
  ~SourceLinks() {
    for (const auto& [token, registration] : links_) token.deregister_callback(registration);
  }

  void add(const cancellation_token& token, cancellation_token_registration registration) {
    links_.emplace_back(token, std::move(registration));
  }
  void operator()() const noexcept {}

 private:
  std::vector<std::pair<cancellation_token, cancellation_token_registration>> links_;
};

}  // namespace

// Each token's callback holds the linked state by a plain pointer, so that the tokens do not
// keep it alive, and takes a reference only while the count is not zero: a state whose count
// has reached zero is being destroyed, and its destruction waits (in ~SourceLinks) until the
// callback has returned.
cancellation_token_source cancellation_token_source::linkedTo(const cancellation_token* tokens,
                                                              std::size_t count) {
  cancellation_token_source linked;
  internal::CancelState* const state = linked.state_.get();
  SourceLinks links;
  for (std::size_t i = 0; i < count && !state->isCanceled(); ++i) {
    if (!tokens[i].is_cancelable()) continue;
    cancellation_token_registration registration = tokens[i].register_callback([state] {
      if (!state->tryAddRef()) return;
      cancellation_token_source(internal::RefPtr<internal::CancelState>::adopt(state)).cancel();
    });
    links.add(tokens[i], std::move(registration));
  }
  (void)linked.get_token().register_callback(std::move(links));
  return linked;
}

// The pool hears of the first cancel of each source, so that bodies of the source's tokens
// that wait for a thread end unrun without waiting any longer (see thread_pool.cpp). A callback
// may destroy this source, and with it the last reference to the state: the cancel holds one of
// its own while the callbacks run, so that the registry it walks lives until it returns.
void cancellation_token_source::cancel() const noexcept {
  internal::CallbackRegistry* registry = nullptr;
  if (internal::CallbackRegistry::setFlag(*state_, registry) && registry != nullptr) {
    const internal::RefPtr<internal::CancelState> held = state_;
    registry->cancelAll();
  }
}

cancellation_token get_current_task_token() noexcept {
  return cancellation_token(internal::RefPtr<internal::CancelState>::share(
      const_cast<internal::CancelState*>(internal::currentCancelState)));
}

void cancel_current_task() { throw task_canceled{}; }

}  // namespace Concurrency
