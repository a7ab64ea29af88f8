#include "corvane/spinning_mutex.h"

namespace corvane {

// The analysis sees the platform lock taken, not this one.
int SpinningMutex::LockSlow() TSA_NO_THREAD_SAFETY_ANALYSIS {
  constexpr int kSpinLimit = 64;
  constexpr int kMaxBurst = 16;
  int spins = 0;
  int burst = 1;
  int failed_tries = 0;
  for (;;) {
    if (win32::TryAcquireSRWLockExclusive(&lock_)) return 0;
    ++failed_tries;
    for (int i = 0; i < burst; ++i) __builtin_ia32_pause();
    spins += burst;
    burst = burst * 2 > kMaxBurst ? kMaxBurst : burst * 2;
    if (spins >= kSpinLimit) {
      win32::AcquireSRWLockExclusive(&lock_);
      return failed_tries;
    }
  }
}

}  // namespace corvane
