// A growable array of plain values whose memory comes from an Allocator, so
// that a failed allocation is an answer rather than the end of the process.
#ifndef DEPS_LZMA_SDK_ARRAY_H_
#define DEPS_LZMA_SDK_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "deps/lzma_sdk/allocator.h"

namespace lzma_sdk {

template <typename T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { Reset(); }

  // |count| zeroed elements; false when the memory cannot be had.
  bool Allocate(Allocator& allocator, size_t count) {
    Reset();
    if (count == 0) return true;
    if (!Reserve(allocator, count)) return false;
    std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
    size_ = count;
    return true;
  }

  bool Push(Allocator& allocator, const T& value) {
    if (size_ == capacity_ &&
        !Reserve(allocator, capacity_ < 8 ? 8 : capacity_ * 2)) {
      return false;
    }
    data_[size_++] = value;
    return true;
  }

  void Reset() {
    if (data_) allocator_->Free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    allocator_ = nullptr;
  }

  // Takes over |other|'s elements, releasing its own.
  void Swap(Array& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(allocator_, other.allocator_);
  }

  size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  bool Reserve(Allocator& allocator, size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) return false;
    if (allocator_ && allocator_ != &allocator) return false;
    T* block = static_cast<T*>(allocator.Alloc(capacity * sizeof(T)));
    if (!block) return false;
    if (size_) std::memcpy(static_cast<void*>(block), data_, size_ * sizeof(T));
    if (data_) allocator_->Free(data_);
    data_ = block;
    capacity_ = capacity;
    allocator_ = &allocator;
    return true;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  Allocator* allocator_ = nullptr;
};

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_ARRAY_H_
