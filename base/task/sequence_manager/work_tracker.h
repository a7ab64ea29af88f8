// Decides when a task posted from another thread may run synchronously on
// the posting thread: only while the owning thread is idle with empty work
// queues, synchronous running is allowed and no reload is pending.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_

#include <atomic>
#include <cstdint>

#include "base/check.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager::internal {

class WorkTracker;

// Move-only; a null one grants nothing.
class SyncWorkAuthorization {
 public:
  SyncWorkAuthorization() = default;
  SyncWorkAuthorization(SyncWorkAuthorization&& other) noexcept
      : tracker_(other.tracker_) {
    other.tracker_ = nullptr;
  }
  SyncWorkAuthorization& operator=(SyncWorkAuthorization&& other) noexcept;
  ~SyncWorkAuthorization();

  bool IsValid() const { return tracker_ != nullptr; }

 private:
  friend class WorkTracker;
  explicit SyncWorkAuthorization(WorkTracker* tracker) : tracker_(tracker) {}

  WorkTracker* tracker_ = nullptr;
};

class WorkTracker {
 public:
  static constexpr uint32_t kReloadRequested = 1;
  static constexpr uint32_t kIdle = 2;
  static constexpr uint32_t kSyncWorkActive = 4;
  static constexpr uint32_t kSyncWorkAllowed = 8;

  WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;
  ~WorkTracker();

  // Disallowing waits for a synchronous run in progress.
  void SetRunTaskSynchronouslyAllowed(bool allowed);
  // Any thread (a poster, under its queue's lock).
  void WillRequestReloadImmediateWorkQueue();
  // Both bits are usually clear between two tasks of a busy thread; a
  // request set after this load is kept for the next reload either way.
  void WillReloadImmediateWorkQueues() {
    if ((state_.load() & (kReloadRequested | kIdle)) == 0) return;
    state_.fetch_and(~(kReloadRequested | kIdle));
  }
  // Waits for a synchronous run in progress. Synchronous work starts only
  // while idle, which only this thread sets: with both bits clear there is
  // nothing to clear or wait for.
  void OnBeginWork() {
    if ((state_.load() & (kIdle | kSyncWorkActive)) == 0) return;
    BeginWorkAfterIdle();
  }
  void OnIdle();
  // Any thread.
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization();
  void AssertHasWork() const {
    CHECK(!(state_.load() & kIdle)) << "The work tracker says there is no work";
  }

  uint32_t state_for_testing() const { return state_.load(); }

 private:
  friend class SyncWorkAuthorization;

  void BeginWorkAfterIdle();
  void ReleaseAuthorization();
  void WaitNoSyncWork();

  std::atomic<uint32_t> state_{kIdle};
  Lock sync_work_lock_;
  ConditionVariable sync_work_cv_{&sync_work_lock_};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
