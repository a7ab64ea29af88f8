// The platform lock under Lock: one slim reader/writer lock, used only in
// exclusive mode. It is valid when zero-filled, so a Lock can be a
// constant-initialised global.
#ifndef BASE_SYNCHRONIZATION_LOCK_IMPL_H_
#define BASE_SYNCHRONIZATION_LOCK_IMPL_H_

#include "win32/kernel32/synch.h"
#include "win32/thread_annotations.h"

namespace base::internal {

// Lock states its locking to the analysis; this layer under it hands the
// platform lock's state on in ways the analysis cannot follow (a try, then a
// wait through a function pointer), so it is not checked.
class LockImpl {
 public:
  constexpr LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;

  bool Try() TSA_NO_THREAD_SAFETY_ANALYSIS {
    return win32::TryAcquireSRWLockExclusive(&native_) != 0;
  }
  // The uncontended path is the inline try; only a wait leaves it.
  void Lock() TSA_NO_THREAD_SAFETY_ANALYSIS {
    if (!Try()) AcquireContended(&native_);
  }
  void Unlock() TSA_NO_THREAD_SAFETY_ANALYSIS {
    win32::ReleaseSRWLockExclusive(&native_);
  }

  win32::SRWLOCK* native_handle() { return &native_; }

  // Waits for a contended lock. Lock metrics, a higher tier, installs one
  // that times a sample of the waits when the program starts
  // (base/tier_hooks.cc); the default (also for null) only waits.
  using ContendedAcquireFunction = void (*)(win32::SRWLOCK* lock);
  static void SetContendedAcquireFunction(ContendedAcquireFunction function);

 private:
  // Waits for the lock through the installed function.
  static void AcquireContended(win32::SRWLOCK* lock) TSA_ACQUIRE(*lock);

  win32::SRWLOCK native_ = win32::SRWLOCK_INIT;
};

}  // namespace base::internal

#endif  // BASE_SYNCHRONIZATION_LOCK_IMPL_H_
