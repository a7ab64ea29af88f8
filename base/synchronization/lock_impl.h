// The platform lock under Lock: one slim reader/writer lock, used only in
// exclusive mode. It is valid when zero-filled, so a Lock can be a
// constant-initialised global.
#ifndef BASE_SYNCHRONIZATION_LOCK_IMPL_H_
#define BASE_SYNCHRONIZATION_LOCK_IMPL_H_

#include "win32/kernel32/synch.h"

namespace base::internal {

class LockImpl {
 public:
  constexpr LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;

  bool Try() { return win32::TryAcquireSRWLockExclusive(&native_) != 0; }
  // The uncontended path is the inline try; only a wait leaves it.
  void Lock() {
    if (!Try()) AcquireContended(&native_);
  }
  void Unlock() { win32::ReleaseSRWLockExclusive(&native_); }

  win32::SRWLOCK* native_handle() { return &native_; }

 private:
  // Waits for the lock, timing the wait on threads that record lock
  // metrics.
  static void AcquireContended(win32::SRWLOCK* lock);

  win32::SRWLOCK native_ = win32::SRWLOCK_INIT;
};

}  // namespace base::internal

#endif  // BASE_SYNCHRONIZATION_LOCK_IMPL_H_
