// The lock of every allocator structure: a slim reader/writer lock used only
// exclusively, taken by a try, then a short bounded spin, then a blocking
// acquire. A zero word is an unlocked lock, so a SpinningMutex in static
// storage needs no construction.
#ifndef CORVANE_SPINNING_MUTEX_H_
#define CORVANE_SPINNING_MUTEX_H_

#include "win32/kernel32/synch.h"

namespace corvane {

class SpinningMutex {
 public:
  constexpr SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void Lock() {
    if (!win32::TryAcquireSRWLockExclusive(&lock_)) LockSlow();
  }
  bool TryLock() { return win32::TryAcquireSRWLockExclusive(&lock_); }
  void Unlock() { win32::ReleaseSRWLockExclusive(&lock_); }

  // Spins in bursts of 1, 2, 4, 8, 16, 16... pauses, trying before each,
  // until 64 pauses have passed, then blocks. Returns the number of tries
  // that failed before the blocking acquire (0 when a try succeeded), for
  // tests.
  int LockSlow();

 private:
  win32::SRWLOCK lock_ = win32::SRWLOCK_INIT;
};

class ScopedGuard {
 public:
  explicit ScopedGuard(SpinningMutex& lock) : lock_(lock) { lock_.Lock(); }
  ~ScopedGuard() { lock_.Unlock(); }
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;

 private:
  SpinningMutex& lock_;
};

}  // namespace corvane

#endif  // CORVANE_SPINNING_MUTEX_H_
