// The lock of every allocator structure: a slim reader/writer lock used only
// exclusively, taken by a try, then a short bounded spin, then a blocking
// acquire. A zero word is an unlocked lock, so a SpinningMutex in static
// storage needs no construction.
#ifndef CORVANE_SPINNING_MUTEX_H_
#define CORVANE_SPINNING_MUTEX_H_

#include "win32/kernel32/synch.h"
#include "win32/thread_annotations.h"

namespace corvane {

// A capability for clang's thread-safety analysis. The bodies hand the state
// of the platform lock underneath on to this one, which the analysis cannot
// follow; the declarations say what they do.
class TSA_CAPABILITY("mutex") SpinningMutex {
 public:
  constexpr SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void Lock() TSA_ACQUIRE() TSA_NO_THREAD_SAFETY_ANALYSIS {
    if (!win32::TryAcquireSRWLockExclusive(&lock_)) LockSlow();
  }
  bool TryLock() TSA_TRY_ACQUIRE(true) TSA_NO_THREAD_SAFETY_ANALYSIS {
    return win32::TryAcquireSRWLockExclusive(&lock_);
  }
  void Unlock() TSA_RELEASE() TSA_NO_THREAD_SAFETY_ANALYSIS {
    win32::ReleaseSRWLockExclusive(&lock_);
  }
  // States that the caller holds the lock (the analysis cannot see it taken
  // in another function); checks nothing at run time.
  void AssertAcquired() const TSA_ASSERT_CAPABILITY(this) {}

  // Spins in bursts of 1, 2, 4, 8, 16, 16... pauses, trying before each,
  // until 64 pauses have passed, then blocks. Returns the number of tries
  // that failed before the blocking acquire (0 when a try succeeded), for
  // tests.
  int LockSlow() TSA_ACQUIRE();

 private:
  win32::SRWLOCK lock_ = win32::SRWLOCK_INIT;
};

class TSA_SCOPED_CAPABILITY ScopedGuard {
 public:
  explicit ScopedGuard(SpinningMutex& lock) TSA_ACQUIRE(lock) : lock_(lock) {
    lock_.Lock();
  }
  ~ScopedGuard() TSA_RELEASE() { lock_.Unlock(); }
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;

 private:
  SpinningMutex& lock_;
};

}  // namespace corvane

#endif  // CORVANE_SPINNING_MUTEX_H_
