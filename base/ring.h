#pragma once
// A first-in first-out queue on one growing ring of slots.
//
// std::deque allocates a node whenever its back crosses a 512-byte boundary
// and frees it when the front leaves it, so a queue that is filled and drained
// all the time (a packet at a time) pays an allocation every few elements, and
// for an element over 256 bytes on every push. The ring keeps its slots: once
// it has grown to the queue's usual depth, pushing and popping allocate
// nothing.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tavro::base {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        mask_(std::exchange(o.mask_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      Ring(std::move(o)).swap(*this);
    }
    return *this;
  }
  ~Ring() {
    clear();
    release(slots_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() { return *slot(head_); }
  const T& front() const { return *slot(head_); }
  T& back() { return *slot(head_ + size_ - 1); }
  // i counts from the front.
  T& operator[](std::size_t i) { return *slot(head_ + i); }
  const T& operator[](std::size_t i) const { return *slot(head_ + i); }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == capacity()) grow();
    T* p = std::construct_at(slot(head_ + size_), std::forward<A>(a)...);
    ++size_;
    return *p;
  }

  void pop_front() {
    std::destroy_at(slot(head_));
    head_ = (head_ + 1) & mask_;
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

  void swap(Ring& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(mask_, o.mask_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];
  };

  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  T* slot(std::size_t i) const { return std::launder(reinterpret_cast<T*>(&slots_[i & mask_])); }

  static void release(Slot* s) { ::operator delete(static_cast<void*>(s), std::align_val_t(alignof(Slot))); }

  void grow() {
    const std::size_t cap = capacity() ? capacity() * 2 : kFirst;
    auto* fresh = static_cast<Slot*>(::operator new(cap * sizeof(Slot), std::align_val_t(alignof(Slot))));
    // The elements move in their order to the start of the new ring; a move
    // that throws leaves this ring as it was.
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved) {
        std::construct_at(std::launder(reinterpret_cast<T*>(&fresh[moved])), std::move_if_noexcept(*slot(head_ + moved)));
      }
    } catch (...) {
      for (std::size_t i = 0; i < moved; ++i) std::destroy_at(std::launder(reinterpret_cast<T*>(&fresh[i])));
      release(fresh);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slot(head_ + i));
    release(slots_);
    slots_ = fresh;
    mask_ = cap - 1;
    head_ = 0;
  }

  static constexpr std::size_t kFirst = 8;

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavro::base
