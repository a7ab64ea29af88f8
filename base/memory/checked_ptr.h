// A raw pointer that keeps its target's heap slot from being reused while it
// points there: when the target lies in the allocator's reference-counted
// pool, the pointer holds one reference on the slot, so a slot freed while
// pointers remain is kept (and filled with a marker) until the last of them
// lets go. A pointer anywhere else is held as it is, at the cost of one
// inline pool test. The pointer owns nothing.
#ifndef BASE_MEMORY_CHECKED_PTR_H_
#define BASE_MEMORY_CHECKED_PTR_H_

#include <cstddef>
#include <utility>

#include "corvane/slot_ref_count.h"

namespace base {

template <typename T>
class CheckedPtr {
 public:
  CheckedPtr() = default;
  CheckedPtr(std::nullptr_t) {}                 // NOLINT(runtime/explicit)
  CheckedPtr(T* pointer) : pointer_(pointer) {  // NOLINT(runtime/explicit)
    Acquire();
  }
  CheckedPtr(const CheckedPtr& other) : pointer_(other.pointer_) { Acquire(); }
  CheckedPtr(CheckedPtr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  CheckedPtr& operator=(const CheckedPtr& other) {
    if (this != &other) Reset(other.pointer_);
    return *this;
  }
  CheckedPtr& operator=(CheckedPtr&& other) noexcept {
    if (this != &other) {
      Release();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  CheckedPtr& operator=(T* pointer) {
    Reset(pointer);
    return *this;
  }
  ~CheckedPtr() { Release(); }

  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Empties the pointer, dropping its reference, and returns the target
  // (for instance to free it, which must not find this reference).
  T* Take() {
    T* pointer = pointer_;
    Reset(nullptr);
    return pointer;
  }

  friend bool operator==(const CheckedPtr& a, const CheckedPtr& b) {
    return a.pointer_ == b.pointer_;
  }
  friend bool operator==(const CheckedPtr& a, const T* b) {
    return a.pointer_ == b;
  }

 private:
  void Reset(T* pointer) {
    // The new target first: reassigning the same target must never drop
    // its last reference in between.
    CheckedPtr replacement(pointer);
    std::swap(pointer_, replacement.pointer_);
  }
  void Acquire() const {
    if (corvane::IsInRefCountPool(pointer_))
      corvane::SlotRefCount::Acquire(pointer_);
  }
  void Release() const {
    if (corvane::IsInRefCountPool(pointer_))
      corvane::SlotRefCount::Release(pointer_);
  }

  T* pointer_ = nullptr;
};

}  // namespace base

#endif  // BASE_MEMORY_CHECKED_PTR_H_
