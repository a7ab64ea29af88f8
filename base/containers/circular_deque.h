// A double-ended queue in one ring buffer. The buffer has one slot more than
// the capacity, which always stays free, so begin == end means empty. It
// grows by at least a quarter when full and shrinks when at least half of
// it is unused, never below a capacity of 3.
#ifndef BASE_CONTAINERS_CIRCULAR_DEQUE_H_
#define BASE_CONTAINERS_CIRCULAR_DEQUE_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "base/check.h"

namespace base {

template <typename T>
class CircularDeque {
 public:
  static constexpr size_t kMinimumCapacity = 3;

  CircularDeque() = default;
  CircularDeque(const CircularDeque&) = delete;
  CircularDeque& operator=(const CircularDeque&) = delete;
  CircularDeque(CircularDeque&& other) noexcept { swap(other); }
  CircularDeque& operator=(CircularDeque&& other) noexcept {
    if (this != &other) {
      clear();
      ReleaseBuffer();
      swap(other);
    }
    return *this;
  }
  ~CircularDeque() {
    clear();
    ReleaseBuffer();
  }

  bool empty() const { return begin_ == end_; }
  size_t size() const {
    return end_ >= begin_ ? end_ - begin_ : slots() - begin_ + end_;
  }
  size_t capacity() const { return capacity_; }

  T& operator[](size_t i) {
    CHECK(i < size());
    return buffer_[(begin_ + i) % slots()];
  }
  const T& operator[](size_t i) const {
    CHECK(i < size());
    return buffer_[(begin_ + i) % slots()];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() {
    CHECK(!empty());
    return buffer_[end_ == 0 ? capacity_ : end_ - 1];
  }
  const T& back() const {
    CHECK(!empty());
    return buffer_[end_ == 0 ? capacity_ : end_ - 1];
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    GrowFor(1);
    T* slot = new (&buffer_[end_]) T(std::forward<Args>(args)...);
    end_ = end_ == capacity_ ? 0 : end_ + 1;
    return *slot;
  }
  template <typename... Args>
  T& emplace_front(Args&&... args) {
    GrowFor(1);
    const size_t slot = begin_ == 0 ? capacity_ : begin_ - 1;
    T* object = new (&buffer_[slot]) T(std::forward<Args>(args)...);
    begin_ = slot;
    return *object;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }
  void push_front(T&& value) { emplace_front(std::move(value)); }
  void push_front(const T& value) { emplace_front(value); }

  void pop_back() {
    CHECK(!empty());
    end_ = end_ == 0 ? capacity_ : end_ - 1;
    buffer_[end_].~T();
    ShrinkIfSparse();
  }
  void pop_front() {
    CHECK(!empty());
    buffer_[begin_].~T();
    begin_ = begin_ == capacity_ ? 0 : begin_ + 1;
    ShrinkIfSparse();
  }

  // Destroys every element; the buffer stays.
  void clear() {
    DestructRange(begin_, end_);
    begin_ = end_ = 0;
  }

  void swap(CircularDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  size_t slots() const { return capacity_ + 1; }

  // Destroys the elements from slot |begin| up to slot |end|, wrapping at
  // the buffer's end.
  void DestructRange(size_t begin, size_t end) {
    if (!buffer_) return;
    for (size_t i = begin; i != end; i = i == capacity_ ? 0 : i + 1) {
      buffer_[i].~T();
    }
  }

  void ReleaseBuffer() {
    ::operator delete(static_cast<void*>(buffer_));
    buffer_ = nullptr;
    capacity_ = 0;
  }

  void GrowFor(size_t count) {
    const size_t needed = size() + count;
    if (needed <= capacity_) return;
    SetCapacity(
        std::max({kMinimumCapacity, needed, capacity_ + capacity_ / 4}));
  }

  void ShrinkIfSparse() {
    const size_t count = size();
    if (capacity_ <= kMinimumCapacity || capacity_ - count < count) return;
    const size_t smaller = std::max(kMinimumCapacity, count + count / 4);
    if (smaller < capacity_) SetCapacity(smaller);
  }

  // Moves the elements, in order, to the start of a new buffer.
  void SetCapacity(size_t capacity) {
    T* buffer = static_cast<T*>(::operator new((capacity + 1) * sizeof(T)));
    size_t count = 0;
    for (size_t i = begin_; i != end_; i = i == capacity_ ? 0 : i + 1) {
      new (&buffer[count++]) T(std::move(buffer_[i]));
      buffer_[i].~T();
    }
    ReleaseBuffer();
    buffer_ = buffer;
    capacity_ = capacity;
    begin_ = 0;
    end_ = count;
  }

  T* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_CIRCULAR_DEQUE_H_
