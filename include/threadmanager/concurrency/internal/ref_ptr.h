#pragma once

// Intrusive reference counting for the layer's shared states: RefCounted and RefPtr.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "threadmanager/concurrency/internal/block_cache.h"

namespace Concurrency::internal {

// Base of the layer's shared states: one atomic count, and the object deletes itself when the
// last reference goes. Cheaper than std::shared_ptr (one allocation, no weak count), which
// matters because every task and continuation owns one. Their memory comes from the
// per-thread block caches (block_cache.h): a state is often made on one thread and freed on
// another, which the general-purpose heap handles slowly.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  // The destructor is virtual, so delete passes the size of the most derived class.
  static void* operator new(std::size_t size) { return allocateBlock(size); }
  static void operator delete(void* block, std::size_t size) noexcept { freeBlock(block, size); }
  // Over-aligned states are rare; they take the global heap.
  static void* operator new(std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
  }
  // The global delete that takes the size as well is declared by libstdc++ only where sized
  // deallocation is on, which clang leaves off by default: the form without it is declared
  // everywhere, and frees the block just as well.
  static void operator delete(void* block, std::align_val_t alignment) noexcept {
    ::operator delete(block, alignment);
  }

  void addRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

  // The acq_rel decrement makes every write of every former owner visible to the destructor.
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 protected:
  virtual ~RefCounted() = default;

  // Called once the last reference has gone. A class whose destructor may let go of the last
  // reference to another object of its kind overrides it, to delete those one after another
  // instead of nesting (see StateBase).
  virtual void destroy() const noexcept { delete this; }

 private:
  mutable std::atomic<std::uint32_t> refs_{1};
};

// Whether a pointer to U converts to a pointer to T, as a RefPtr<U> converts to a RefPtr<T>.
template <class U, class T>
concept PointsTo = std::is_convertible_v<U*, T*>;

// Owning handle to a RefCounted object. A new object starts with one reference, which
// adopt() takes over; share() adds one.
template <class T>
class RefPtr {
 public:
  RefPtr() noexcept = default;
  RefPtr(const RefPtr& other) noexcept : p_(other.p_) {
    if (p_ != nullptr) p_->addRef();
  }
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <PointsTo<T> U>
  RefPtr(RefPtr<U> other) noexcept : p_(other.detach()) {}  // NOLINT: converting like a pointer
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_ != nullptr) p_->release();
  }

  [[nodiscard]] static RefPtr adopt(T* p) noexcept {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  [[nodiscard]] static RefPtr share(T* p) noexcept {
    if (p != nullptr) p->addRef();
    return adopt(p);
  }

  [[nodiscard]] T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives up ownership without releasing; the caller now holds the reference.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
[[nodiscard]] RefPtr<T> makeRef(Args&&... args) {
  return RefPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace Concurrency::internal
