#include "base/synchronization/lock_impl.h"

#include <atomic>

namespace base::internal {

namespace {

void AcquireExclusive(win32::SRWLOCK* lock) TSA_ACQUIRE(*lock) {
  win32::AcquireSRWLockExclusive(lock);
}

constinit std::atomic<LockImpl::ContendedAcquireFunction> g_contended_acquire{
    &AcquireExclusive};

}  // namespace

// static
void LockImpl::SetContendedAcquireFunction(ContendedAcquireFunction function) {
  g_contended_acquire.store(function ? function : &AcquireExclusive,
                            std::memory_order_release);
}

// static
// Takes the lock through whichever function is installed, which the
// analysis cannot see into.
void LockImpl::AcquireContended(win32::SRWLOCK* lock)
    TSA_NO_THREAD_SAFETY_ANALYSIS {
  g_contended_acquire.load(std::memory_order_acquire)(lock);
}

}  // namespace base::internal
