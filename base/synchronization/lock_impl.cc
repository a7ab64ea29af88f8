#include "base/synchronization/lock_impl.h"

#include "base/synchronization/lock_metrics_recorder.h"
#include "base/time/time.h"

namespace base::internal {

void LockImpl::AcquireContended(win32::SRWLOCK* lock) {
  LockMetricsRecorder* recorder = LockMetricsRecorder::ForCurrentThread();
  if (!recorder || !recorder->ShouldRecord()) {
    win32::AcquireSRWLockExclusive(lock);
    return;
  }
  const TimeTicks start = TimeTicks::Now();
  win32::AcquireSRWLockExclusive(lock);
  recorder->RecordSample(TimeTicks::Now() - start,
                         &LockMetricsRecorder::kBaseLock);
}

}  // namespace base::internal
