// The process-wide entry points for handing work to the thread pool. No
// pool exists in this program: until some code installs an instance, every
// post is refused (returns false) and its callbacks are destroyed at once.
#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/task/task_traits.h"

namespace base {

class Location;

// What the pool behind the entry points must offer. Whoever builds the pool
// implements it and installs it with ThreadPool::SetInstance before any
// post, leaving it set for the life of the process.
class ThreadPoolInstance {
 public:
  virtual ~ThreadPoolInstance() = default;

  // Posts |task| in a sequence of its own after |delay_microseconds|; true
  // when accepted. A refused task is dropped.
  virtual bool PostDelayedTaskWithTraits(const Location& from_here,
                                         const PoolTaskTraits& traits,
                                         OnceClosure task,
                                         int64_t delay_microseconds) = 0;
};

class ThreadPool {
 public:
  ThreadPool() = delete;

  // The installed pool, or null.
  static ThreadPoolInstance* GetInstance();
  static void SetInstance(ThreadPoolInstance* instance);

  // Posts with the default traits.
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

  // Raise and lower the current thread's posting-scope counter; lowering it
  // below zero stops the process.
  static void IncrementPostingScopeCount();
  static void DecrementPostingScopeCount();
  static int32_t GetPostingScopeCountForTesting();
};

// Marks posts made by this thread from a context that the pool must not
// wait for at shutdown. Does nothing while no pool exists.
class ScopedTaskRunnerPostingScope {
 public:
  ScopedTaskRunnerPostingScope();
  ScopedTaskRunnerPostingScope(const ScopedTaskRunnerPostingScope&) = delete;
  ScopedTaskRunnerPostingScope& operator=(const ScopedTaskRunnerPostingScope&) =
      delete;
  ~ScopedTaskRunnerPostingScope();

 private:
  const bool entered_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
