// Holds the thread pool's delayed tasks until they are due, in one heap for
// the whole pool, and has a service thread process them when the earliest
// one changes. A due task is handed to its post-now callback, which queues
// it in its sequence.
#ifndef BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
#define BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_

#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/task.h"
#include "base/time/time.h"

namespace base {

class DelayedTaskManager {
 public:
  using PostNowCallback = OnceCallback<void(ThreadPoolTask)>;

  // A Precise task whose delay is at least |max_precise_delay| is treated as
  // FlexibleNoSooner.
  explicit DelayedTaskManager(TimeDelta max_precise_delay = Days(1));
  DelayedTaskManager(const DelayedTaskManager&) = delete;
  DelayedTaskManager& operator=(const DelayedTaskManager&) = delete;
  ~DelayedTaskManager();

  // From now on ripe tasks are processed on |service_runner|.
  void Start(scoped_refptr<SequencedTaskRunner> service_runner);

  void AddDelayedTask(ThreadPoolTask task, PostNowCallback post_now);

  // Hands every due task to its callback (outside the lock), then schedules
  // the next processing. A surplus call does no harm.
  void ProcessRipeTasks();

  size_t SizeForTesting();
  // The run time and policy of the earliest task, when any.
  std::pair<TimeTicks, DelayPolicy> RipestForTesting();

 private:
  struct Entry {
    ThreadPoolTask task;
    PostNowCallback post_now;
  };

  std::pair<TimeTicks, DelayPolicy> RipestLocked() const;
  void ScheduleProcessing(TimeTicks run_time);
  void PushLocked(Entry entry);
  Entry PopLocked();

  RepeatingClosure process_ripe_tasks_;
  Lock lock_;
  scoped_refptr<SequencedTaskRunner> service_runner_;
  // A min-heap by DelayedTaskBefore.
  std::vector<Entry> queue_;
  // When the next processing is already scheduled for; Max when none is.
  TimeTicks scheduled_time_ = TimeTicks::Max();
  const TimeDelta max_precise_delay_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
