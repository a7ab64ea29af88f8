// The exclusive lock used throughout the program, and its scoped holders.
// It is not recursive and does not track its owner.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include "base/synchronization/lock_impl.h"

namespace base {

class Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() { lock_.Lock(); }
  void Release() { lock_.Unlock(); }
  // Takes the lock when it is free; never waits.
  bool Try() { return lock_.Try(); }

  // Kept so that code can state its expectation; without owner tracking
  // there is nothing to compare.
  void AssertAcquired() const {}

 private:
  friend class ConditionVariable;

  internal::LockImpl lock_;
};

// Holds the lock for its lifetime.
class [[nodiscard]] AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

// Releases a held lock for its lifetime and takes it back at the end.
class [[nodiscard]] AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

// Tries the lock once; holds it for its lifetime when that succeeded.
class [[nodiscard]] AutoTryLock {
 public:
  explicit AutoTryLock(Lock& lock) : lock_(lock), acquired_(lock_.Try()) {}
  AutoTryLock(const AutoTryLock&) = delete;
  AutoTryLock& operator=(const AutoTryLock&) = delete;
  ~AutoTryLock() {
    if (acquired_) lock_.Release();
  }

  bool is_acquired() const { return acquired_; }

 private:
  Lock& lock_;
  const bool acquired_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
