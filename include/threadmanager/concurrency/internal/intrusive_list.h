#pragma once

// The layer's intrusive lists, in which objects link themselves through a member of their own:
// IntrusiveList, singly linked, for queues and chains; DoublyLinkedList, for the lists that
// take out any object in constant time. Every list of the layer that is not lock-free is one
// of these.
#include <cstddef>
#include <utility>

namespace Concurrency::internal {

// A singly linked list of objects that link themselves, through the pointer member Next of
// their own, so that queueing one allocates nothing and cannot fail: the pool's queues, the
// groups of waiting bodies, a round of timer deliveries. It knows its front, its back and its
// length, so that appending, splicing a whole list onto the back and taking from the front
// are O(1). An object is in at most one list (or chain) at a time; the list writes its link
// whenever it takes the object in, and clears it when it gives the object out (popFront,
// erase).
//
// Chains. The lock-free stacks of the layer link their objects newest first; fromStack() takes
// such a chain as a list in the order the objects were pushed, and a list built with pushFront()
// is such a chain, from front() (the newest) to back() (the oldest).
//
// Thread safety: none of its own. Distinct objects: safe. Shared objects: unsafe; each list
// lives under some mutex or belongs to one thread.
//
// Lifetime: the list owns nothing; destroying it leaves its objects as they are.
template <class T, T* T::*Next>
class IntrusiveList {
 public:
  IntrusiveList() noexcept = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  // Moving takes the other list's objects and leaves it empty.
  IntrusiveList(IntrusiveList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  IntrusiveList& operator=(IntrusiveList&& other) noexcept {
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~IntrusiveList() = default;

  // The chain from `newest` to `oldest`, linked newest first through Next, as a list oldest
  // first: relinked in place, no object is copied. `oldest` ends the chain whatever its link
  // holds; with null, the chain ends at the first null link.
  [[nodiscard]] static IntrusiveList fromStack(T* newest, T* oldest = nullptr) noexcept {
    IntrusiveList list;
    for (T* item = newest; item != nullptr;) {
      T* const older = item == oldest ? nullptr : item->*Next;
      list.pushFront(item);
      item = older;
    }
    return list;
  }

  // The chain from `first` to `last`, linked first to last through Next, of `count` objects:
  // for a chain whose ends and length its maker kept, taken in O(1) without reading a link.
  [[nodiscard]] static IntrusiveList fromChain(T* first, T* last, std::size_t count) noexcept {
    IntrusiveList list;
    list.head_ = first;
    list.tail_ = last;
    list.size_ = count;
    return list;
  }

  // The object after `item` in its list, or null after the last: for walking a list from
  // front() without taking anything out.
  [[nodiscard]] static T* next(const T* item) noexcept { return item->*Next; }

  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T* front() const noexcept { return head_; }
  [[nodiscard]] T* back() const noexcept { return tail_; }

  void pushBack(T* item) noexcept {
    item->*Next = nullptr;
    if (tail_ == nullptr) {
      head_ = item;
    } else {
      tail_->*Next = item;
    }
    tail_ = item;
    ++size_;
  }

  void pushFront(T* item) noexcept {
    item->*Next = head_;
    head_ = item;
    if (tail_ == nullptr) tail_ = item;
    ++size_;
  }

  // The front object, taken out; null when the list is empty.
  T* popFront() noexcept {
    T* const item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->*Next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    item->*Next = nullptr;
    return item;
  }

  // Takes `item` out, which follows `previous` in this list (null: `item` is the front). O(1):
  // the caller knows the object before it, having walked to it.
  void erase(T* item, T* previous) noexcept {
    T* const after = item->*Next;
    if (previous == nullptr) {
      head_ = after;
    } else {
      previous->*Next = after;
    }
    if (tail_ == item) tail_ = previous;
    --size_;
    item->*Next = nullptr;
  }

  // Moves every object of `other` to the back of this list, in their order, and leaves `other`
  // empty. O(1).
  void splice(IntrusiveList& other) noexcept {
    if (other.head_ == nullptr) return;
    if (tail_ == nullptr) {
      head_ = other.head_;
    } else {
      tail_->*Next = other.head_;
    }
    tail_ = other.tail_;
    size_ += other.size_;
    other.head_ = nullptr;
    other.tail_ = nullptr;
    other.size_ = 0;
  }

  // Moves every object of `other` to the front of this list, in their order, and leaves `other`
  // empty. O(1).
  void spliceToFront(IntrusiveList& other) noexcept {
    if (other.head_ == nullptr) return;
    other.tail_->*Next = head_;
    if (tail_ == nullptr) tail_ = other.tail_;
    head_ = other.head_;
    size_ += other.size_;
    other.head_ = nullptr;
    other.tail_ = nullptr;
    other.size_ = 0;
  }

  // Moves the first `count` objects (at most size()) to the back of `to`, in their order. O(count).
  void spliceFront(std::size_t count, IntrusiveList& to) noexcept {
    if (count == 0) return;
    if (count == size_) {
      to.splice(*this);
      return;
    }
    T* const first = head_;
    T* last = first;
    for (std::size_t i = 1; i < count; ++i) last = last->*Next;
    head_ = last->*Next;
    size_ -= count;
    last->*Next = nullptr;
    if (to.tail_ == nullptr) {
      to.head_ = first;
    } else {
      to.tail_->*Next = first;
    }
    to.tail_ = last;
    to.size_ += count;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  std::size_t size_ = 0;
};

// The two links that put an object in a DoublyLinkedList: a member of the object that only the
// list reads or writes, so that whatever guards the list guards them too.
template <class T>
class ListLinks {
 public:
  ListLinks() noexcept = default;
  ListLinks(const ListLinks&) = delete;
  ListLinks& operator=(const ListLinks&) = delete;
  ~ListLinks() = default;

 private:
  template <class U, ListLinks<U> U::*>
  friend class DoublyLinkedList;

  T* next_ = nullptr;  // null for the back
  T* prev_ = nullptr;  // the back for the front, null while the object is in no list
};

// A doubly linked list of objects that link themselves through a ListLinks member of their own:
// adding an object allocates nothing and cannot fail, and any object can be taken out in
// constant time. The list itself is one pointer, to its front: the front's link back names the
// back, so that appending is O(1) too and a table of many lists (a timer wheel's slots) costs
// a word per list. An object is in at most one list at a time, and is known to be in none once
// a list has let it go (contains()).
//
// Thread safety: none of its own. Distinct objects: safe. Shared objects: unsafe; each list
// lives under some mutex or belongs to one thread, and its objects' links with it.
//
// Lifetime: the list owns nothing; destroying it leaves its objects as they are, still linked.
template <class T, ListLinks<T> T::*Member>
class DoublyLinkedList {
 public:
  DoublyLinkedList() noexcept = default;
  DoublyLinkedList(const DoublyLinkedList&) = delete;
  DoublyLinkedList& operator=(const DoublyLinkedList&) = delete;
  ~DoublyLinkedList() = default;

  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] T* front() const noexcept { return head_; }
  [[nodiscard]] T* back() const noexcept {
    return head_ == nullptr ? nullptr : links(*head_).prev_;
  }

  // Whether `item`, which is in this list or in none, is in this list.
  [[nodiscard]] bool contains(const T& item) const noexcept { return links(item).prev_ != nullptr; }

  void pushBack(T& item) noexcept {
    ListLinks<T>& added = links(item);
    added.next_ = nullptr;
    if (head_ == nullptr) {
      added.prev_ = &item;
      head_ = &item;
      return;
    }
    ListLinks<T>& front = links(*head_);
    links(*front.prev_).next_ = &item;
    added.prev_ = front.prev_;
    front.prev_ = &item;
  }

  void pushFront(T& item) noexcept {
    ListLinks<T>& added = links(item);
    added.next_ = head_;
    if (head_ == nullptr) {
      added.prev_ = &item;
    } else {
      ListLinks<T>& former = links(*head_);
      added.prev_ = former.prev_;
      former.prev_ = &item;
    }
    head_ = &item;
  }

  // Takes out `item`, which is in this list.
  void erase(T& item) noexcept {
    ListLinks<T>& gone = links(item);
    if (&item == head_) {
      head_ = gone.next_;
      if (head_ != nullptr) links(*head_).prev_ = gone.prev_;
    } else {
      links(*gone.prev_).next_ = gone.next_;
      links(gone.next_ != nullptr ? *gone.next_ : *head_).prev_ = gone.prev_;
    }
    gone.next_ = nullptr;
    gone.prev_ = nullptr;
  }

  // The front object, taken out; null when the list is empty.
  T* popFront() noexcept {
    T* const item = head_;
    if (item != nullptr) erase(*item);
    return item;
  }

  // Empties the list at once, for a caller that visits its objects after letting go of what
  // guards the list: each object is in no list from now on (contains() is false, and it may
  // join a list again), yet still links to the one after it, so that the chain from the front
  // returned can be walked with next() as long as nothing links them anew. Read an object's
  // next before a visit that may free it. O(size).
  [[nodiscard]] T* detachAll() noexcept {
    T* const front = std::exchange(head_, nullptr);
    for (T* item = front; item != nullptr; item = links(*item).next_) links(*item).prev_ = nullptr;
    return front;
  }

  // The object after `item` in its list or detached chain, or null after the last.
  [[nodiscard]] static T* next(const T& item) noexcept { return links(item).next_; }

 private:
  [[nodiscard]] static ListLinks<T>& links(T& item) noexcept { return item.*Member; }
  [[nodiscard]] static const ListLinks<T>& links(const T& item) noexcept { return item.*Member; }

  T* head_ = nullptr;
};

}  // namespace Concurrency::internal
