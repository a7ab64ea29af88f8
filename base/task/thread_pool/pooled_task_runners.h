// The task runners that post into the thread pool's groups: the parallel
// runner (each task may run alongside every other) and the sequenced runner
// (one task at a time, in posting order).
#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/task_traits.h"

namespace base {

// Only pointers to these are held, so forward declarations suffice.
class PooledTaskRunnerDelegate;
class Sequence;

// Each post builds its own sequence, so tasks from one runner may run concurrently and in any
// order.
class PooledParallelRunner : public TaskRunner {
 public:
  PooledParallelRunner(const PoolTaskTraits& traits,
                       PooledTaskRunnerDelegate* delegate,
                       bool inherit_priority);

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       int64_t delay_microseconds) override;

 private:
  // Private, so the runner is released through its reference count rather than deleted directly.
  ~PooledParallelRunner() override;

  // Copied into every per-task sequence.
  const PoolTaskTraits traits_;
  // Not owned; compared with the current delegate before each post.
  PooledTaskRunnerDelegate* delegate_;
  const bool inherit_priority_;
};

// All posts share one ordered sequence, so tasks run one at a time in posting order.
class PooledSequencedRunner : public SequencedTaskRunner {
 public:
  PooledSequencedRunner(const PoolTaskTraits& traits,
                        PooledTaskRunnerDelegate* delegate,
                        bool inherit_priority);

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       int64_t delay_microseconds) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay_microseconds) override;
  bool PostDelayedTaskAt(TaskRunnerRestrictionTag tag,
                         const Location& from_here, OnceClosure task,
                         TimeTicks run_time, DelayPolicy policy) override;
  bool RunsTasksInCurrentSequence() const override;
  void ChangePriority(int32_t priority);

  // Exposes the shared sequence without adding a reference.
  Sequence* sequence_for_testing() const { return sequence_.get(); }

 private:
  ~PooledSequencedRunner() override;

  PooledTaskRunnerDelegate* delegate_;
  // Created in the constructor and never replaced; its token identifies every task this runner
  // posts.
  scoped_refptr<Sequence> sequence_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_
