// The task source of a parallel job: one closure that many workers run at
// once, up to a concurrency the job's owner computes on demand (at most 32
// workers). Its sort key carries the running workers, so that jobs with
// fewer workers are served first.
#ifndef BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool/task_source.h"

namespace base {

class ParallelJobSource : public PoolTaskSource {
 public:
  static constexpr size_t kMaxWorkers = 32;

  // |max_concurrency| gets the number of running workers and returns how
  // many workers the job wants now.
  ParallelJobSource(const Location& from_here, const PoolTaskTraits& traits,
                    RepeatingClosure primary,
                    RepeatingCallback<size_t(size_t)> max_concurrency,
                    int32_t posting_priority = 2,
                    bool inherit_priority = false);

  // Waits until no worker runs the job; the job's owner calls it after
  // cancelling or when the work is done.
  void WaitForNoWorkers();
  void Cancel() { state_.fetch_or(kCanceledBit); }
  bool IsCanceled() const { return (state_.load() & kCanceledBit) != 0; }
  size_t WorkerCount() const {
    return static_cast<size_t>((state_.load() >> 1) & 0xff);
  }
  // For tests: sets the join flag that the next finishing worker consumes.
  void SetJoinFlagForTesting();
  int32_t JoinSignalsForTesting();

  SourceEnvironment GetRunEnvironment() override;
  size_t RemainingConcurrency() const override;
  SourceSortKey SortKeyForQueue() const override;
  TimeTicks DelayedSortTime() const override { return TimeTicks(); }
  bool HasTaskReadyAt(TimeTicks now) const override;
  bool MarkQueuedImmediate() override { return false; }
  SourceRunStatus BeginRun() override;

 private:
  static constexpr int32_t kCanceledBit = 1;
  static constexpr int32_t kWorkerStep = 2;

  ~ParallelJobSource() override;

  std::optional<ThreadPoolTask> TakeNextTaskLocked() override;
  bool EndRunLocked() override;
  bool ShouldRequeueLocked(TimeTicks) override { return true; }
  std::optional<ThreadPoolTask> ClearLocked() override;

  size_t WantedConcurrency(size_t worker_count) const;

  std::atomic<int32_t> state_{0};
  int32_t join_flag_ = 0;
  int32_t join_signals_ = 0;
  Lock worker_lock_;
  ConditionVariable worker_left_{&worker_lock_};
  const RepeatingCallback<size_t(size_t)> max_concurrency_;
  const RepeatingClosure primary_;
  const Location from_here_;
  const TimeTicks ready_time_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_
