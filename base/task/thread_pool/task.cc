/*
 * Builds thread-pool tasks from either a delay relative to the queue time or an absolute run time,
 * and sets leeway, delay policy and sequence number on the pending task.
 */
#include "base/task/thread_pool/task.h"

#include <utility>

namespace base {

// A zero delay gives a null run time, so the task is immediate; queued at 10 s with a 3 s delay,
// it is due at 13 s and runs no sooner.
ThreadPoolTask::ThreadPoolTask(const Location& posted_from, OnceClosure task,
                               TimeTicks queue_time, TimeDelta delay,
                               TimeDelta leeway, int32_t sequence_num)
    : PendingTask(posted_from, std::move(task), queue_time,
                  delay.is_zero() ? TimeTicks() : queue_time + delay) {
  this->leeway = leeway;
  this->delay_policy = DelayPolicy::kFlexibleNoSooner;
  this->sequence_num = sequence_num;
}

ThreadPoolTask::ThreadPoolTask(const Location& posted_from, OnceClosure task,
                               TimeTicks queue_time, TimeTicks delayed_run_time,
                               TimeDelta leeway, DelayPolicy policy,
                               int32_t sequence_num)
    : PendingTask(posted_from, std::move(task), queue_time, delayed_run_time) {
  this->leeway = leeway;
  this->delay_policy = policy;
  this->sequence_num = sequence_num;
}

}  // namespace base
