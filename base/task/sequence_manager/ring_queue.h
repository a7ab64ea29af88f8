// A double-ended queue on one ring buffer whose size is a power of two.
// Unlike a block-list deque it allocates nothing while it stays within its
// capacity, and popping never gives memory back: a queue that is filled
// and drained over and over (or two such queues swapped back and forth)
// settles on one buffer. ReleaseMemory() hands the buffer back explicitly.
#ifndef BASE_TASK_SEQUENCE_MANAGER_RING_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_RING_QUEUE_H_

#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager::internal {

template <typename T>
class RingQueue {
 public:
  template <typename Queue, typename Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Queue* queue, size_t index) : queue_(queue), index_(index) {}
    reference operator*() const { return (*queue_)[index_]; }
    pointer operator->() const { return &(*queue_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const Iterator& other) const {
      return index_ == other.index_;
    }

   private:
    Queue* queue_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<RingQueue, T>;
  using const_iterator = Iterator<const RingQueue, const T>;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& other) noexcept { swap(other); }
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      ReleaseMemory();
      swap(other);
    }
    return *this;
  }
  ~RingQueue() { ReleaseMemory(); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return buffer_ == nullptr ? 0 : mask_ + 1; }

  T& operator[](size_t i) { return buffer_[(head_ + i) & mask_]; }
  const T& operator[](size_t i) const { return buffer_[(head_ + i) & mask_]; }
  T& front() { return buffer_[head_]; }
  const T& front() const { return buffer_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) Grow();
    T* slot = &buffer_[(head_ + size_) & mask_];
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  void push_front(T&& value) {
    if (size_ == capacity()) Grow();
    const size_t slot = (head_ - 1) & mask_;
    new (&buffer_[slot]) T(std::move(value));
    head_ = slot;
    ++size_;
  }

  void pop_front() {
    CHECK(!empty());
    buffer_[head_].~T();
    head_ = (head_ + 1) & mask_;
    --size_;
  }

  // Keeps the buffer.
  void clear() {
    for (size_t i = 0; i < size_; ++i) (*this)[i].~T();
    head_ = 0;
    size_ = 0;
  }

  // Removes every element for which |pred| holds, keeping the order of the
  // rest.
  template <typename Predicate>
  void RemoveIf(Predicate pred) {
    size_t kept = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (pred((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    for (size_t i = kept; i < size_; ++i) (*this)[i].~T();
    size_ = kept;
  }

  // Destroys the elements and frees the buffer.
  void ReleaseMemory() {
    clear();
    ::operator delete(buffer_);
    buffer_ = nullptr;
    mask_ = 0;
  }

  void swap(RingQueue& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr size_t kMinimumCapacity = 8;

  void Grow() {
    const size_t capacity = size_ == 0 ? kMinimumCapacity : size_ * 2;
    T* buffer = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      T& element = (*this)[i];
      new (&buffer[i]) T(std::move(element));
      element.~T();
    }
    ::operator delete(buffer_);
    buffer_ = buffer;
    mask_ = capacity - 1;
    head_ = 0;
  }

  T* buffer_ = nullptr;
  // Capacity minus one; the capacity is a power of two (or 0 with no
  // buffer).
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_RING_QUEUE_H_
