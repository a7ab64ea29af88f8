// Intrusive reference counting for the routing core's shared objects, and
// the owning pointer that holds one reference.
#ifndef ZAVIK_REF_COUNTED_H_
#define ZAVIK_REF_COUNTED_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/check.h"

namespace zavik {

// A signed 32-bit count that starts at 1; an object that reaches zero
// deletes itself through its virtual destructor.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AddRef() const {
    const int32_t before = refs_.fetch_add(1, std::memory_order_relaxed);
    CHECK(before != std::numeric_limits<int32_t>::max());
    CHECK(before > 0);
  }
  void Release() const {
    const int32_t before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    CHECK(before > 0);
    if (before == 1) delete this;
  }
  int32_t ref_count_for_testing() const {
    return refs_.load(std::memory_order_relaxed);
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  mutable std::atomic<int32_t> refs_{1};
};

// Owns one reference. Construction from a raw pointer adopts the reference
// the pointer already carries (every object starts with one); WrapRefCounted
// takes a new one.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  static Ref Adopt(T* p) {
    Ref r;
    r.ptr_ = p;
    return r;
  }
  Ref(const Ref& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  template <typename U>
  Ref(const Ref<U>& other) : ptr_(other.get()) {  // NOLINT
    if (ptr_) ptr_->AddRef();
  }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  Ref(Ref<U>&& other) noexcept : ptr_(other.release()) {}  // NOLINT
  ~Ref() { reset(); }
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const Ref& other) const { return ptr_ == other.ptr_; }
  bool operator==(const T* other) const { return ptr_ == other; }

  // Gives the reference to the caller.
  T* release() { return std::exchange(ptr_, nullptr); }
  void reset() {
    if (T* p = std::exchange(ptr_, nullptr)) p->Release();
  }

 private:
  T* ptr_ = nullptr;
};

template <typename T>
Ref<T> WrapRefCounted(T* p) {
  if (p) p->AddRef();
  return Ref<T>::Adopt(p);
}

template <typename T, typename... Args>
Ref<T> MakeRefCounted(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace zavik

#endif  // ZAVIK_REF_COUNTED_H_
