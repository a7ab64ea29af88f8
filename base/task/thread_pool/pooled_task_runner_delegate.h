// What pooled task runners post through: the pool routes a task and its
// sequence to the task tracker, the delayed task manager and a thread group.
// One delegate is current per process; runners of any other are stale.
#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_

#include <cstdint>

#include "base/memory/scoped_refptr.h"
#include "base/task/thread_pool/task.h"

namespace base {

class Location;
class Sequence;

class PooledTaskRunnerDelegate {
 public:
  // True when |delegate| is the current delegate. A stale one (another is
  // current) is logged as an error with the stack.
  static bool MatchesCurrentDelegate(const PooledTaskRunnerDelegate* delegate,
                                     const Location& from_here);
  static PooledTaskRunnerDelegate* GetCurrent();
  static void SetCurrent(PooledTaskRunnerDelegate* delegate);

  // True when the task was accepted; a refused task is dropped.
  virtual bool PostTaskInSequence(ThreadPoolTask task,
                                  scoped_refptr<Sequence> sequence) = 0;
  virtual void ChangePriority(Sequence* sequence, int32_t priority) = 0;

 protected:
  virtual ~PooledTaskRunnerDelegate() = default;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
