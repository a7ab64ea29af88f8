/*
 * Keeps immediate tasks in a posting-order queue and delayed tasks in a heap, and takes whichever
 * is due first. Each change to either front refreshes two atomic ready times used for sorting and
 * readiness checks. The runner gains a reference at the first push into an empty sequence with no
 * worker, and loses it when a run ends empty or an idle sequence with work is cleared. The
 * immediate-queue mark is cleared when the sequence no longer needs a queue slot, so a later post
 * can enqueue it again.
 */
#include "base/task/thread_pool/sequence.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

namespace {

// std heap functions build a max-heap: "less" means "runs later".
bool RunsLater(const ThreadPoolTask& a, const ThreadPoolTask& b) {
  return DelayedTaskBefore(b, a);
}

// The removed tasks of a cleared sequence: running destroys them in queue
// order, then the delayed ones earliest first.
struct ClearedTasks {
  TaskFifo queue;
  std::vector<ThreadPoolTask> delayed;
};

void DestroyClearedTasks(std::unique_ptr<ClearedTasks> tasks) {
  while (!tasks->queue.empty()) tasks->queue.pop_front();
  while (!tasks->delayed.empty()) {
    // pop_heap moves the earliest remaining task to the back, so delayed tasks are destroyed in
    // run order; their closures are destroyed, never run.
    std::pop_heap(tasks->delayed.begin(), tasks->delayed.end(), &RunsLater);
    tasks->delayed.pop_back();
  }
}

}  // namespace

Sequence::Sequence(const PoolTaskTraits& traits, SequencedTaskRunner* runner,
                   SourceMode mode, int32_t posting_priority,
                   bool inherit_priority)
    : PoolTaskSource(traits, mode, posting_priority, inherit_priority),
      token_(SequenceToken::Create()), runner_(runner) {}

Sequence::~Sequence() = default;

void Sequence::PushTask(ThreadPoolTask task) {
  CHECK(!task.task.is_null());
  // Read before the push: an empty sequence with no worker holds no runner reference yet, so this
  // post must take one.
  const bool unretained = IsEmpty() && !has_worker_;
  // Ready times follow the queue front, which a push behind an existing task leaves unchanged.
  const bool queue_was_empty = queue_.empty();
  queue_.push_back(std::move(task));
  if (queue_was_empty) UpdateReadyTimes();
  if (unretained) AddRunnerReference();
}

void Sequence::PushDelayedTask(ThreadPoolTask task) {
  CHECK(!task.task.is_null());
  const bool unretained = IsEmpty() && !has_worker_;
  delayed_.push_back(std::move(task));
  std::push_heap(delayed_.begin(), delayed_.end(), &RunsLater);
  // A new delayed task may become the heap front, so the ready times are always refreshed.
  UpdateReadyTimes();
  if (unretained) AddRunnerReference();
}

SourceEnvironment Sequence::GetRunEnvironment() {
  SourceEnvironment environment;
  environment.token = token_;
  environment.values = &values_;
  // One-thread sequences hand their runner out as a single-thread runner, so they must be built
  // with one.
  if (mode() == SourceMode::kOneThread) {
    environment.single_thread_runner =
        static_cast<SingleThreadTaskRunner*>(runner_);
  } else {
    environment.sequenced_runner = runner_;
  }
  return environment;
}

SourceSortKey Sequence::SortKeyForQueue() const {
  return SourceSortKey{effective_priority(), 0, DelayedSortTime()};
}

TimeTicks Sequence::DelayedSortTime() const {
  return TimeTicks() +
         Microseconds(latest_ready_time_.load(std::memory_order_relaxed));
}

bool Sequence::HasTaskReadyAt(TimeTicks now) const {
  // earliest_ready_time_ is 0 while an immediate task is queued, so such a sequence is ready at
  // any time; with only delayed tasks it is the heap front's earliest run time.
  return now.ToInternalValue() >=
         earliest_ready_time_.load(std::memory_order_relaxed);
}

bool Sequence::MarkQueuedImmediate() {
  // Only the first call since the mark was last cleared returns true, so the sequence is enqueued
  // once per mark.
  return !queued_immediate_.exchange(true);
}

SourceRunStatus Sequence::BeginRun() {
  has_worker_ = true;
  return SourceRunStatus::kAllowedFull;
}

std::optional<ThreadPoolTask> Sequence::TakeNextTaskLocked() {
  if (IsEmpty()) return std::nullopt;
  ThreadPoolTask task = TakeEarliestTask();
  if (!IsEmpty()) UpdateReadyTimes();
  return task;
}

bool Sequence::EndRunLocked() {
  has_worker_ = false;
  // Ending a run empty unmarks the sequence and drops the runner reference taken by the first
  // push; false tells the caller not to requeue.
  if (IsEmpty()) {
    queued_immediate_.store(false);
    DropRunnerReference();
    return false;
  }
  return true;
}

bool Sequence::ShouldRequeueLocked(TimeTicks now) {
  const bool ready = HasTaskReadyAt(now);
  // Not ready yet: unmarking lets the next MarkQueuedImmediate succeed, so the sequence can be
  // queued again.
  if (!ready) queued_immediate_.store(false);
  return ready;
}

std::optional<ThreadPoolTask> Sequence::ClearLocked() {
  // With work and no worker the sequence holds the runner reference; with a worker, that worker's
  // EndRun finds the sequence empty and drops it instead.
  if (!IsEmpty() && !has_worker_) DropRunnerReference();
  const Location location = queue_.empty()
                                ? Location::Current("Clear", "sequence", 317)
                                : queue_.front().posted_from;
  auto cleared = std::make_unique<ClearedTasks>();
  cleared->queue = std::move(queue_);
  cleared->delayed = std::move(delayed_);
  delayed_.clear();
  // Running the returned task destroys the removed tasks; destroying it unrun destroys them along
  // with its bound state.
  return ThreadPoolTask(
      location, BindOnce(&DestroyClearedTasks, std::move(cleared)), TimeTicks(),
      TimeDelta(), TimeDelta(),
      static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
}

ThreadPoolTask Sequence::TakeEarliestTask() {
  // The delayed front wins only when due strictly before the queue front was queued: one due at
  // 100 s against an immediate task queued at 100 s runs second. Callers make sure the sequence is
  // not empty.
  const bool take_delayed =
      queue_.empty() ||
      (!delayed_.empty() &&
       delayed_.front().latest_delayed_run_time() < queue_.front().queue_time);
  if (take_delayed) {
    std::pop_heap(delayed_.begin(), delayed_.end(), &RunsLater);
    ThreadPoolTask task = std::move(delayed_.back());
    delayed_.pop_back();
    return task;
  }
  ThreadPoolTask task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void Sequence::UpdateReadyTimes() {
  int64_t latest = 0;
  int64_t earliest = 0;
  // With an immediate task queued, the earliest ready time stays 0 and the latest is the earlier
  // of its queue time and the delayed front's latest run time; an empty sequence stores 0 for
  // both.
  if (queue_.empty()) {
    if (!delayed_.empty()) {
      latest = delayed_.front().latest_delayed_run_time().ToInternalValue();
      earliest = delayed_.front().earliest_delayed_run_time().ToInternalValue();
    }
  } else {
    latest = queue_.front().queue_time.ToInternalValue();
    if (!delayed_.empty()) {
      latest = std::min(
          latest, delayed_.front().latest_delayed_run_time().ToInternalValue());
    }
  }
  latest_ready_time_.store(latest, std::memory_order_relaxed);
  earliest_ready_time_.store(earliest, std::memory_order_relaxed);
}

void Sequence::AddRunnerReference() {
  if (runner_ != nullptr) runner_->AddRef();
}

void Sequence::DropRunnerReference() {
  if (runner_ != nullptr) runner_->Release();
}

}  // namespace base
