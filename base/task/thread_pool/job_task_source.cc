/*
 * Keeps a job's cancel mark and worker count in one atomic word: bit 0 is the cancel bit, and the
 * bits above it count workers in steps of 2. BeginRun and EndRunLocked change the count under
 * worker_lock_, asking the owner's callback how many workers it wants given the current count.
 * Each worker runs a fresh copy of the same primary closure. WaitForNoWorkers sleeps on
 * worker_left_, which a finishing worker signals when it finds the join flag set.
 */
#include "base/task/thread_pool/job_task_source.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/sequence_token.h"

namespace base {

ParallelJobSource::ParallelJobSource(
    const Location& from_here, const PoolTaskTraits& traits,
    RepeatingClosure primary, RepeatingCallback<size_t(size_t)> max_concurrency,
    int32_t posting_priority, bool inherit_priority)
    : PoolTaskSource(traits, SourceMode::kConcurrentJob, posting_priority,
                     inherit_priority),
      max_concurrency_(std::move(max_concurrency)),
      primary_(std::move(primary)), from_here_(from_here),
      ready_time_(TimeTicks::Now()) {}

ParallelJobSource::~ParallelJobSource() = default;

size_t ParallelJobSource::WantedConcurrency(size_t worker_count) const {
  // A callback that returns 100 yields 32.
  return std::min(max_concurrency_.Run(worker_count), kMaxWorkers);
}

SourceEnvironment ParallelJobSource::GetRunEnvironment() {
  SourceEnvironment environment;
  // Each run gets a new token, so the workers of one job do not share one sequence token.
  environment.token = SequenceToken::Create();
  return environment;
}

size_t ParallelJobSource::RemainingConcurrency() const {
  const int32_t state = state_.load();
  if ((state & kCanceledBit) != 0) return 0;
  const size_t count = static_cast<size_t>((state >> 1) & 0xff);
  const size_t wanted = WantedConcurrency(count);
  // With 3 wanted and 5 running this gives 0 rather than a wrapped-around size_t.
  return wanted < count ? 0 : wanted - count;
}

SourceSortKey ParallelJobSource::SortKeyForQueue() const {
  return SourceSortKey{effective_priority(),
                       static_cast<uint8_t>(WorkerCount()), ready_time_};
}

bool ParallelJobSource::HasTaskReadyAt(TimeTicks) const {
  // A job is never queued by ready time.
  CHECK(false);
  return false;
}

SourceRunStatus ParallelJobSource::BeginRun() {
  AutoLock lock(worker_lock_);
  const int32_t state = state_.load();
  if ((state & kCanceledBit) != 0) return SourceRunStatus::kRefused;
  const size_t count = static_cast<size_t>((state >> 1) & 0xff);
  const size_t wanted = WantedConcurrency(count);
  // With 100 wanted (capped to 32), the call made at 31 workers returns kAllowedFull and the call
  // made at 32 is refused.
  if (wanted <= count) return SourceRunStatus::kRefused;
  state_.fetch_add(kWorkerStep);
  return wanted == count + 1 ? SourceRunStatus::kAllowedFull
                             : SourceRunStatus::kAllowedMore;
}

std::optional<ThreadPoolTask> ParallelJobSource::TakeNextTaskLocked() {
  // Every worker gets a copy of the same closure, with no delay, dated at the job's creation.
  ThreadPoolTask task(from_here_, OnceClosure(primary_), ready_time_,
                      TimeDelta());
  return task;
}

bool ParallelJobSource::EndRunLocked() {
  AutoLock lock(worker_lock_);
  const int32_t old = state_.fetch_sub(kWorkerStep);
  // The join flag is consumed here, so one setting of the flag yields one signal however many
  // workers finish.
  if (std::exchange(join_flag_, 0) != 0) {
    ++join_signals_;
    worker_left_.Signal();
  }
  // A canceled job is not sent back to the queue.
  if ((old & kCanceledBit) != 0) return false;
  const size_t old_count = static_cast<size_t>((old >> 1) & 0xff);
  // True when the job still wants more workers than remain once this one leaves. With 32 wanted
  // and 32 running, WantedConcurrency(31) is 32, which is >= 32, so the job goes back.
  return WantedConcurrency(old_count - 1) >= old_count;
}

std::optional<ThreadPoolTask> ParallelJobSource::ClearLocked() {
  // A job holds no pending task to hand back, so clearing it only cancels it.
  Cancel();
  return std::nullopt;
}

void ParallelJobSource::WaitForNoWorkers() {
  AutoLock lock(worker_lock_);
  while (WorkerCount() != 0) {
    // The flag is set again on each pass because every finishing worker clears it. Wait releases
    // worker_lock_, so EndRunLocked can take it.
    join_flag_ = 1;
    worker_left_.Wait();
  }
}

void ParallelJobSource::SetJoinFlagForTesting() {
  AutoLock lock(worker_lock_);
  join_flag_ = 1;
}

int32_t ParallelJobSource::JoinSignalsForTesting() {
  AutoLock lock(worker_lock_);
  return join_signals_;
}

}  // namespace base
