// The process-wide entry points for handing work to the thread pool. No
// pool exists in this program: code that posts must first install one, and
// a post with none installed stops the process with a clear message.
#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/thread_group.h"

namespace base {

class Location;
class SequencedTaskRunner;
class TaskTracker;

// The pool behind the entry points. Whoever builds the pool gives it its
// tracker, groups and delegate, and installs it with ThreadPool::SetInstance
// before any post, leaving it set for the life of the process.
class ThreadPoolInstance : public PooledTaskRunnerDelegate,
                           public ThreadGroupChooser {
 public:
  static constexpr int kNumGroups = 5;

  ~ThreadPoolInstance() override = default;

  // Posts |task| in a sequence of its own after |delay_microseconds|; true
  // when accepted. A refused task is dropped.
  virtual bool PostDelayedTaskWithTraits(const Location& from_here,
                                         const PoolTaskTraits& traits,
                                         OnceClosure task,
                                         int64_t delay_microseconds);

  // A new runner whose tasks run one at a time in posting order.
  scoped_refptr<SequencedTaskRunner>
  CreateSequencedTaskRunnerWithTraits(const PoolTaskTraits& traits);

  // The first existing group for an effective priority and thread policy:
  // background work prefers groups 2 and 1, raised work groups 4 and 3,
  // with group 0 as the fallback of all.
  ThreadGroup* GetThreadGroupForType(int32_t priority,
                                     uint8_t thread_policy) override;

  // PooledTaskRunnerDelegate; a pool without groups refuses every task.
  bool PostTaskInSequence(ThreadPoolTask task,
                          scoped_refptr<Sequence> sequence) override;
  void ChangePriority(Sequence* sequence, int32_t priority) override;

  TaskTracker* task_tracker() const { return task_tracker_; }
  bool inherit_priority() const { return inherit_priority_; }

 protected:
  TaskTracker* task_tracker_ = nullptr;
  // Group 0 always exists in a working pool; the others may be null.
  ThreadGroup* groups_[kNumGroups] = {};
  bool inherit_priority_ = false;
};

class ThreadPool {
 public:
  ThreadPool() = delete;

  // The installed pool, or null.
  static ThreadPoolInstance* GetInstance();
  static void SetInstance(ThreadPoolInstance* instance);

  // Posts with the default traits. These entry points need an installed
  // pool: without one they stop the process.
  static bool PostDelayedTask(const Location& from_here, OnceClosure task,
                              int64_t delay_microseconds);

  // Runs |task| in the pool, then |reply| on the calling thread's default
  // sequenced runner. An accepted post from a thread without one stops the
  // process.
  static bool PostTaskAndReply(const Location& from_here,
                               const PoolTaskTraits& traits, OnceClosure task,
                               OnceClosure reply);

  // As PostTaskAndReply, handing the task's result to the reply. Dropping
  // either half unrun frees the result holder with it.
  static bool PostTaskAndReplyWithResult(const Location& from_here,
                                         const PoolTaskTraits& traits,
                                         OnceCallback<bool()> task,
                                         OnceCallback<void(bool)> reply);

  // A new pooled sequenced runner with |traits|, held by the caller.
  static scoped_refptr<SequencedTaskRunner>
  CreateSequencedTaskRunner(const PoolTaskTraits& traits);

  // Raise and lower the current thread's posting-scope counter (which the
  // task tracker also counts abandonable tasks in); lowering it below zero
  // stops the process.
  static void IncrementPostingScopeCount();
  static void DecrementPostingScopeCount();
  static int32_t GetPostingScopeCount();
  static int32_t GetPostingScopeCountForTesting() {
    return GetPostingScopeCount();
  }
};

// Marks posts made by this thread from a context that the pool must not
// wait for at shutdown. Does nothing while no pool exists.
class ScopedTaskRunnerPostingScope {
 public:
  ScopedTaskRunnerPostingScope();
  ScopedTaskRunnerPostingScope(const ScopedTaskRunnerPostingScope&) = delete;
  ScopedTaskRunnerPostingScope&
  operator=(const ScopedTaskRunnerPostingScope&) = delete;
  ~ScopedTaskRunnerPostingScope();

 private:
  const bool entered_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
