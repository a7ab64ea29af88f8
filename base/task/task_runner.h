// The interface through which code hands work to a thread or a sequence.
// Runners are reference-counted; the concrete ones belong to the thread pool
// and the sequence manager, which this program never starts, so nothing here
// runs in it unless some code creates a runner.
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include <atomic>
#include <cstdint>

#include "base/functional/callback.h"

namespace base {

class Location;

class TaskRunner {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Reference counting: a new runner starts at 0 and its creator takes the
  // first reference (scoped_refptr does). Overflow stops the process.
  void AddRef() const;
  void Release() const;
  // Drops |count| (at least 1) references at once, for a holder that
  // gathered several: one locked instruction instead of |count|.
  void ReleaseMany(int32_t count) const;
  int32_t ref_count_for_testing() const { return ref_count_.value.load(); }
  // Destroys a runner whose count reached zero.
  static void DestroyAtZero(const TaskRunner* runner);

  // Queues |task| to run after |delay_microseconds|; true when accepted. A
  // refused task is dropped (its callback destroyed) by the runner.
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task,
                               int64_t delay_microseconds) = 0;

  // PostDelayedTask with no delay.
  bool PostTask(const Location& from_here, OnceClosure task);

  // Runs |task| on this runner, then |reply| on the calling thread's default
  // sequenced runner. Posting from a thread without one is allowed only when
  // the post is refused; an accepted post there stops the process.
  bool PostTaskAndReply(const Location& from_here, OnceClosure task,
                        OnceClosure reply);

 protected:
  TaskRunner() = default;
  virtual ~TaskRunner();

  // Called at zero references; deletes the runner.
  virtual void DestroySelf() const;

 private:
  // Every post takes a reference, from whichever thread posts, while it
  // also reads the table of operations and the concrete runner's fields.
  // On one line, each post would first miss on that line because another
  // thread counted there, then take it over to count itself: the count
  // gets a line of its own.
  struct alignas(64) RefCount {
    std::atomic<int32_t> value{0};
  };
  mutable RefCount ref_count_;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
