/*
 * Moves the tracker's state bits with atomic operations, and uses the lock and condition variable
 * only to wait out a synchronous run. A poster gets an authorization only by swapping the whole
 * state from allowed-and-idle to that value plus active. When the owning thread disallows
 * synchronous runs or leaves idle, it clears its bit first so no new run can start, then waits
 * while active is still set.
 */
#include "base/task/sequence_manager/work_tracker.h"

#include "base/check.h"
#include "base/location.h"
#include "base/task/deferred_posting_scope.h"
#include "base/threading/thread_restrictions.h"

namespace base::sequence_manager::internal {

SyncWorkAuthorization&
SyncWorkAuthorization::operator=(SyncWorkAuthorization&& other) noexcept {
  // Self-move is a no-op; otherwise the held authorization is released before the other one is
  // taken.
  if (this != &other) {
    if (tracker_ != nullptr) tracker_->ReleaseAuthorization();
    tracker_ = other.tracker_;
    other.tracker_ = nullptr;
  }
  return *this;
}

SyncWorkAuthorization::~SyncWorkAuthorization() {
  if (tracker_ != nullptr) tracker_->ReleaseAuthorization();
}

WorkTracker::WorkTracker() = default;
WorkTracker::~WorkTracker() = default;

void WorkTracker::SetRunTaskSynchronouslyAllowed(bool allowed) {
  if (allowed) {
    state_.fetch_or(kSyncWorkAllowed);
    return;
  }
  const uint32_t previous = state_.fetch_and(~kSyncWorkAllowed);
  // previous still had active set, so a run that started before the bit was cleared may still be
  // going on.
  if (previous & kSyncWorkActive) WaitNoSyncWork();
}

void WorkTracker::WillRequestReloadImmediateWorkQueue() {
  state_.fetch_or(kReloadRequested);
}

void WorkTracker::BeginWorkAfterIdle() {
  const uint32_t previous = state_.fetch_and(~kIdle);
  if (previous & kSyncWorkActive) WaitNoSyncWork();
}

void WorkTracker::OnIdle() { state_.fetch_or(kIdle); }

SyncWorkAuthorization WorkTracker::TryAcquireSyncWorkAuthorization() {
  // Only the exact value 10 (allowed 8 plus idle 2) succeeds, becoming 14. A state of 11, with a
  // reload requested, or 14, with a run already active, fails and returns a null authorization.
  uint32_t expected = kSyncWorkAllowed | kIdle;
  if (state_.compare_exchange_strong(expected, expected | kSyncWorkActive))
    return SyncWorkAuthorization(this);
  return SyncWorkAuthorization();
}

void WorkTracker::ReleaseAuthorization() {
  {
    // Clearing under the lock means a waiter that saw active set under the lock is already waiting
    // when the signal comes, so the wake-up is not lost.
    AutoLock lock(sync_work_lock_);
    state_.fetch_and(~kSyncWorkActive);
  }
  sync_work_cv_.Signal();
}

void WorkTracker::WaitNoSyncWork() {
  DeferredPostingScope deferred_posting;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
      Location::Current("WaitNoSyncWork", "work_tracker.cc", 73));
  AutoLock lock(sync_work_lock_);
  // The loop rechecks after each wake-up, so spurious wake-ups do not end the wait.
  while (state_.load() & kSyncWorkActive) {
    sync_work_cv_.Wait(
        Location::Current("WaitNoSyncWork", "work_tracker.cc", 79));
  }
}

}  // namespace base::sequence_manager::internal
