// A task source whose tasks run one at a time in posting order: the source
// behind a pooled sequenced or single-thread runner, and the one-task source
// of every parallel post.
#ifndef BASE_TASK_THREAD_POOL_SEQUENCE_H_
#define BASE_TASK_THREAD_POOL_SEQUENCE_H_

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "base/containers/circular_deque.h"
#include "base/sequence_token.h"
#include "base/task/task_annotator.h"
#include "base/task/thread_pool/task_source.h"

namespace base {

class SequencedTaskRunner;

// A first-in first-out queue of tasks whose oldest task sits inline when the
// rest is empty: the one-task sequence of every parallel post queues its
// task without a buffer of its own.
class TaskFifo {
 public:
  TaskFifo() = default;
  TaskFifo(TaskFifo&& other) noexcept { *this = std::move(other); }
  TaskFifo& operator=(TaskFifo&& other) noexcept {
    if (this != &other) {
      first_ = std::move(other.first_);
      other.first_.reset();
      rest_ = std::move(other.rest_);
    }
    return *this;
  }

  bool empty() const { return !first_.has_value() && rest_.empty(); }
  ThreadPoolTask& front() { return first_ ? *first_ : rest_.front(); }
  const ThreadPoolTask& front() const {
    return first_ ? *first_ : rest_.front();
  }
  void push_back(ThreadPoolTask task) {
    // The inline task is always the oldest: it is filled only when nothing
    // else is queued.
    if (empty()) {
      first_.emplace(std::move(task));
    } else {
      rest_.push_back(std::move(task));
    }
  }
  void pop_front() {
    if (first_) {
      first_.reset();
    } else {
      rest_.pop_front();
    }
  }

 private:
  std::optional<ThreadPoolTask> first_;
  CircularDeque<ThreadPoolTask> rest_;
};

class Sequence : public PoolTaskSource {
 public:
  // |runner| (may be null) posts into this sequence; it is kept alive only
  // while the sequence holds work.
  Sequence(const PoolTaskTraits& traits, SequencedTaskRunner* runner,
           SourceMode mode, int32_t posting_priority, bool inherit_priority);

  // Called within a transaction.
  void PushTask(ThreadPoolTask task);
  // Delayed tasks wait in a heap ordered by latest run time and posting
  // order; the pool's own delayed tasks come through the delayed task
  // manager instead, once due.
  void PushDelayedTask(ThreadPoolTask task);
  bool IsEmpty() const { return queue_.empty() && delayed_.empty(); }

  SequenceToken token() const { return token_; }

  SourceEnvironment GetRunEnvironment() override;
  size_t RemainingConcurrency() const override { return 1; }
  SourceSortKey SortKeyForQueue() const override;
  TimeTicks DelayedSortTime() const override;
  bool HasTaskReadyAt(TimeTicks now) const override;
  bool MarkQueuedImmediate() override;
  SourceRunStatus BeginRun() override;

 private:
  ~Sequence() override;

  std::optional<ThreadPoolTask> TakeNextTaskLocked() override;
  bool EndRunLocked() override;
  bool ShouldRequeueLocked(TimeTicks now) override;
  std::optional<ThreadPoolTask> ClearLocked() override;

  ThreadPoolTask TakeEarliestTask();
  void UpdateReadyTimes();
  void AddRunnerReference();
  void DropRunnerReference();

  const SequenceToken token_;
  SequencedTaskRunner* const runner_;
  TaskFifo queue_;
  // A min-heap by DelayedTaskBefore.
  std::vector<ThreadPoolTask> delayed_;
  std::atomic<int64_t> latest_ready_time_{0};
  std::atomic<int64_t> earliest_ready_time_{0};
  // Set by BeginRun, which the queue owner calls without a transaction.
  std::atomic<bool> has_worker_{false};
  std::atomic<bool> queued_immediate_{false};
  SequenceLocalValueMap values_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SEQUENCE_H_
