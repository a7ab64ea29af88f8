// What the blocking scopes tell a thread-pool worker about its thread. The
// worker's delegate registers itself as the thread's blocking observer; no
// worker exists in this program, so nothing implements this yet.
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
