// Thread-safe reference counting for objects shared between owners. Hold
// such objects in a scoped_refptr.
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstdint>

#include "base/memory/scoped_refptr.h"

namespace base {
namespace subtle {

// The count itself. A new object starts at 0; its creator takes the first
// reference. Overflow of the count stops the process.
class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }
  bool HasAtLeastOneRef() const {
    return ref_count_.load(std::memory_order_acquire) >= 1;
  }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  void AddRefImpl() const;
  // Returns true when this dropped the last reference.
  bool ReleaseImpl() const;

 private:
  mutable std::atomic<int32_t> ref_count_{0};
};

}  // namespace subtle

// Default destruction: delete through the most derived type T.
template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* object) { delete object; }
};

// class Foo : public RefCountedThreadSafe<Foo> { ... private: friend class
// RefCountedThreadSafe<Foo>; ~Foo(); };
template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
 public:
  void AddRef() const { AddRefImpl(); }
  void Release() const {
    if (ReleaseImpl()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
