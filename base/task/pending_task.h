// A posted task with the context a scheduler keeps for it: where it was
// posted from, when, the chain of tasks that led to the post, and its tag.
#ifndef BASE_TASK_PENDING_TASK_H_
#define BASE_TASK_PENDING_TASK_H_

#include <array>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

struct PendingTask {
  PendingTask() = default;
  PendingTask(const Location& posted_from, OnceClosure task,
              TimeTicks queue_time = TimeTicks(),
              TimeTicks delayed_run_time = TimeTicks())
      : posted_from(posted_from), task(std::move(task)), queue_time(queue_time),
        delayed_run_time(delayed_run_time) {}
  PendingTask(PendingTask&&) noexcept = default;
  PendingTask& operator=(PendingTask&&) noexcept = default;

  // Pointers and times first, the narrow fields packed at the end: a queued
  // task's size is what a burst of posts pulls through the cache.
  Location posted_from;
  OnceClosure task;
  TimeTicks queue_time;
  // Null for an immediate task.
  TimeTicks delayed_run_time;
  // How far the run may stray from |delayed_run_time|; see the policy.
  TimeDelta leeway;
  // Entry 0 is where the posting task was itself posted from; the others go
  // further back.
  std::array<const void*, 4> task_backtrace{};
  const char* tag_name = nullptr;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  uint32_t tag_value = 0;
  int32_t sequence_num = 0;
  bool task_backtrace_overflow = false;
  bool nestable = true;

  // The delayed run time, or the queue time for an immediate task.
  TimeTicks GetDesiredExecutionTime() const {
    return delayed_run_time.is_null() ? queue_time : delayed_run_time;
  }
  // The window a delayed task may run in, by its policy.
  TimeTicks earliest_delayed_run_time() const {
    return delay_policy == DelayPolicy::kFlexiblePreferEarly
               ? delayed_run_time - leeway
               : delayed_run_time;
  }
  TimeTicks latest_delayed_run_time() const {
    return delay_policy == DelayPolicy::kFlexibleNoSooner
               ? delayed_run_time + leeway
               : delayed_run_time;
  }
};

}  // namespace base

#endif  // BASE_TASK_PENDING_TASK_H_
