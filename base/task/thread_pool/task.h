// The record of one thread-pool task: a pending task whose sequence number
// is the posting order that the task tracker stamps.
#ifndef BASE_TASK_THREAD_POOL_TASK_H_
#define BASE_TASK_THREAD_POOL_TASK_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/pending_task.h"
#include "base/time/time.h"

namespace base {

struct ThreadPoolTask : public PendingTask {
  ThreadPoolTask() = default;
  // Runs |delay| after |queue_time| (a zero delay: at once), no sooner.
  ThreadPoolTask(const Location& posted_from, OnceClosure task,
                 TimeTicks queue_time, TimeDelta delay,
                 TimeDelta leeway = TimeDelta(), int32_t sequence_num = 0);
  // Runs at |delayed_run_time| (null: at once) under |policy|.
  ThreadPoolTask(const Location& posted_from, OnceClosure task,
                 TimeTicks queue_time, TimeTicks delayed_run_time,
                 TimeDelta leeway, DelayPolicy policy,
                 int32_t sequence_num = 0);
  ThreadPoolTask(ThreadPoolTask&&) noexcept = default;
  ThreadPoolTask& operator=(ThreadPoolTask&&) noexcept = default;

  bool is_delayed() const { return !delayed_run_time.is_null(); }
};

// Orders delayed tasks: the earlier latest run time first, then the earlier
// post.
inline bool DelayedTaskBefore(const PendingTask& a, const PendingTask& b) {
  const TimeTicks a_time = a.latest_delayed_run_time();
  const TimeTicks b_time = b.latest_delayed_run_time();
  if (a_time != b_time) return a_time < b_time;
  return a.sequence_num < b.sequence_num;
}

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_H_
