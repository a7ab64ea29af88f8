// The exclusive lock used throughout the program, and its scoped holders.
// It is not recursive and does not track its owner. Both are annotated for
// clang's thread-safety analysis: members marked TSA_GUARDED_BY(lock_) may
// be touched only while the lock is held, which the compiler checks.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include "base/synchronization/lock_impl.h"
#include "win32/thread_annotations.h"

namespace base {

// The bodies below hand the state of the lock underneath on to this one,
// which the analysis cannot follow; the declarations say what they do.
class TSA_CAPABILITY("lock") Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() TSA_ACQUIRE() TSA_NO_THREAD_SAFETY_ANALYSIS { lock_.Lock(); }
  void Release() TSA_RELEASE() TSA_NO_THREAD_SAFETY_ANALYSIS {
    lock_.Unlock();
  }
  // Takes the lock when it is free; never waits.
  bool Try() TSA_TRY_ACQUIRE(true) TSA_NO_THREAD_SAFETY_ANALYSIS {
    return lock_.Try();
  }

  // Kept so that code can state its expectation; without owner tracking
  // there is nothing to compare at run time, but the analysis takes the
  // lock as held from the call on.
  void AssertAcquired() const TSA_ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;

  internal::LockImpl lock_;
};

// Holds the lock for its lifetime.
class [[nodiscard]] TSA_SCOPED_CAPABILITY AutoLock {
 public:
  explicit AutoLock(Lock& lock) TSA_ACQUIRE(lock) : lock_(lock) {
    lock_.Acquire();
  }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() TSA_RELEASE() { lock_.Release(); }

 private:
  Lock& lock_;
};

// Releases a held lock for its lifetime and takes it back at the end.
class [[nodiscard]] TSA_SCOPED_CAPABILITY AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) TSA_RELEASE(lock) : lock_(lock) {
    lock_.Release();
  }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() TSA_RELEASE() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

// Tries the lock once; holds it for its lifetime when that succeeded. The
// analysis has no scoped form of a try, so code that touches guarded data
// under it says so with the lock's AssertAcquired once is_acquired() is
// true.
class [[nodiscard]] AutoTryLock {
 public:
  explicit AutoTryLock(Lock& lock) TSA_NO_THREAD_SAFETY_ANALYSIS
      : lock_(lock),
        acquired_(lock_.Try()) {}
  AutoTryLock(const AutoTryLock&) = delete;
  AutoTryLock& operator=(const AutoTryLock&) = delete;
  ~AutoTryLock() TSA_NO_THREAD_SAFETY_ANALYSIS {
    if (acquired_) lock_.Release();
  }

  bool is_acquired() const { return acquired_; }

 private:
  Lock& lock_;
  const bool acquired_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
