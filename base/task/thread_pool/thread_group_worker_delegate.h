// What the blocking scopes tell a thread-pool worker about its thread. The
// delegate of a thread group's worker (base/task/thread_pool/thread_group.h)
// registers itself as its thread's blocking observer when the worker starts.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_WORKER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_WORKER_DELEGATE_H_

namespace base {

enum class BlockingType {
  kMayBlock = 0,
  kWillBlock = 1,
};

class ThreadGroupWorkerDelegate {
 public:
  virtual ~ThreadGroupWorkerDelegate() = default;

  // The thread's outermost blocking scope opened.
  virtual void BlockingStarted(BlockingType blocking_type) = 0;
  // A may-block scope was followed by a nested will-block scope.
  virtual void BlockingTypeUpgraded() = 0;
  // The outermost blocking scope closed.
  virtual void BlockingEnded() = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_WORKER_DELEGATE_H_
