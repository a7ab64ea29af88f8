// Weak pointers: references to an object that its owner can withdraw.
//
// The owner embeds a WeakPtrFactory; every WeakPtr it hands out shares one
// reference-counted WeakFlag with the factory. Invalidating the factory sets
// the flag, and every weak pointer made before reads as null from then on.
// Test and use a weak pointer on the sequence that owns the factory; copies
// may be dropped on any thread.
#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/synchronization/atomic_flag.h"

namespace base {

// The shared validity flag. Lives until its last holder releases it, which
// may be long after the owner is gone.
class WeakFlag {
 public:
  // A new flag with one reference, not invalidated.
  static WeakFlag* Create();

  WeakFlag(const WeakFlag&) = delete;
  WeakFlag& operator=(const WeakFlag&) = delete;

  void AddRef();
  void Release();
  void Invalidate() { invalidated_.Set(); }
  bool IsInvalidated() const { return invalidated_.IsSet(); }
  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }

 private:
  WeakFlag() = default;
  ~WeakFlag() = default;

  std::atomic<int32_t> ref_count_{1};
  AtomicFlag invalidated_;
};

// One counted reference to a WeakFlag, or none.
class WeakReference {
 public:
  WeakReference() = default;
  // Takes over one reference that the caller holds.
  static WeakReference Adopt(WeakFlag* flag) { return WeakReference(flag); }

  WeakReference(const WeakReference& other);
  WeakReference& operator=(const WeakReference& other);
  WeakReference(WeakReference&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)) {}
  WeakReference& operator=(WeakReference&& other) noexcept;
  ~WeakReference() { Release(); }

  // Copies this reference into |target|, which releases what it held.
  void CopyTo(WeakReference& target) const { target = *this; }
  // Drops the reference, leaving this one empty.
  void Release();

  // True when a flag is held and it is not invalidated.
  bool IsValid() const { return flag_ != nullptr && !flag_->IsInvalidated(); }
  WeakFlag* flag() const { return flag_; }

 private:
  explicit WeakReference(WeakFlag* flag) : flag_(flag) {}

  WeakFlag* flag_ = nullptr;
};

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  WeakPtr(WeakReference ref, T* ptr) : ref_(std::move(ref)), ptr_(ptr) {}

  template <typename U>
  requires std::is_convertible_v<U*, T*> WeakPtr(
      const WeakPtr<U>& other)  // NOLINT
      : ref_(other.reference()), ptr_(other.raw()) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> WeakPtr(WeakPtr<U>&& other)  // NOLINT
      : ref_(std::move(other).TakeReference()), ptr_(other.raw()) {}

  WeakPtr(const WeakPtr&) = default;
  WeakPtr& operator=(const WeakPtr&) = default;
  WeakPtr(WeakPtr&& other) noexcept
      : ref_(std::move(other.ref_)), ptr_(other.ptr_) {}
  WeakPtr& operator=(WeakPtr&& other) noexcept {
    ref_ = std::move(other.ref_);
    ptr_ = other.ptr_;
    return *this;
  }

  // The target while the reference is valid, else null.
  T* get() const { return ref_.IsValid() ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  // Whether the reference may still be valid: false once invalidated, even
  // if the target pointer itself is set.
  bool MaybeValid() const { return ref_.IsValid(); }

  void reset() {
    ref_.Release();
    ptr_ = nullptr;
  }

  const WeakReference& reference() const { return ref_; }
  WeakReference TakeReference() && { return std::move(ref_); }
  // The stored target without the validity test.
  T* raw() const { return ptr_; }

 private:
  WeakReference ref_;
  T* ptr_ = nullptr;
};

// The untyped part of a factory: its current flag.
class WeakPtrFactoryBase {
 public:
  WeakPtrFactoryBase(const WeakPtrFactoryBase&) = delete;
  WeakPtrFactoryBase& operator=(const WeakPtrFactoryBase&) = delete;

  // Invalidates every weak pointer handed out so far; pointers made later
  // are valid.
  void InvalidateAll();
  // Invalidates every weak pointer and drops the flag. Pointers made
  // afterwards are null until InvalidateAll installs a fresh flag.
  void InvalidateAndRelease();
  // Whether a weak pointer besides the factory holds the current flag.
  bool HasWeakPtrs() const;

 protected:
  WeakPtrFactoryBase();
  ~WeakPtrFactoryBase();

  // A new reference to the current flag; empty when there is none.
  WeakReference MakeReference() const;

 private:
  WeakReference flag_;
};

template <typename T>
class WeakPtrFactory : public WeakPtrFactoryBase {
 public:
  explicit WeakPtrFactory(T* target) : target_(target) {}
  ~WeakPtrFactory() { target_ = nullptr; }

  WeakPtr<T> MakeWeakPtr() const {
    return WeakPtr<T>(MakeReference(), target_);
  }

 private:
  T* target_;
};

// Process-wide choice, read by the task queues, between dropping the flag on
// invalidation (InvalidateAndRelease) and installing a fresh one
// (InvalidateAll). Starts clear.
bool ShouldDropWeakFlagOnInvalidate();
void SetShouldDropWeakFlagOnInvalidate(bool value);

// A polymorphic base whose only member is a factory bound to the object
// itself, for classes that hand out weak pointers to themselves.
class WeakTarget {
 public:
  WeakTarget(const WeakTarget&) = delete;
  WeakTarget& operator=(const WeakTarget&) = delete;
  virtual ~WeakTarget();

  template <typename Derived>
  WeakPtr<Derived> MakeWeakPtrAs() {
    return WeakPtr<Derived>(factory_.MakeWeakPtr().TakeReference(),
                            static_cast<Derived*>(this));
  }
  WeakPtrFactory<WeakTarget>& weak_factory() { return factory_; }

 protected:
  WeakTarget();

 private:
  WeakPtrFactory<WeakTarget> factory_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_PTR_H_
