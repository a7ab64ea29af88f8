/*
 * Builds and reads the task records that move through the sequence manager: what a poster hands
 * in, what a queue stores, the wake-up window and the task's timing. A PostedTask keeps either a
 * relative delay or an absolute run time in one integer, with an index telling which form it
 * holds; accessors CHECK that index. A Task is built by moving the callback, runner and handle
 * delegate out of a PostedTask. Its delayed-heap position lives on the cancelable handle's
 * delegate, so a task without one reports -1.
 */
#include "base/task/sequence_manager/tasks.h"

#include <utility>

#include "base/check.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

namespace {

// Only kFlexiblePreferEarly widens downward: time 100 ms with leeway 8 ms gives 92 ms; every other
// policy returns 100 ms.
TimeTicks EarliestOf(TimeTicks time, TimeDelta leeway, DelayPolicy policy) {
  return policy == DelayPolicy::kFlexiblePreferEarly ? time - leeway : time;
}

// Only kFlexibleNoSooner widens upward, to time plus leeway; the two helpers never both move the
// same wake-up.
TimeTicks LatestOf(TimeTicks time, TimeDelta leeway, DelayPolicy policy) {
  return policy == DelayPolicy::kFlexibleNoSooner ? time + leeway : time;
}

}  // namespace

PostedTask::PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
                       OnceClosure callback, Location location, TimeDelta delay,
                       bool nestable, uint8_t task_type,
                       WeakPtr<internal::QueueTaskHandleDelegate> delegate)
    : callback(std::move(callback)), location(std::move(location)),
      nestable(nestable), task_type(task_type),
      delay_or_run_time(delay.InMicroseconds()), delay_or_run_time_index(0),
      task_runner(std::move(task_runner)),
      handle_delegate(std::move(delegate)) {}

PostedTask::PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
                       OnceClosure callback, Location location,
                       TimeTicks run_time, DelayPolicy delay_policy,
                       bool nestable, uint8_t task_type,
                       WeakPtr<internal::QueueTaskHandleDelegate> delegate)
    : callback(std::move(callback)), location(std::move(location)),
      nestable(nestable), task_type(task_type),
      delay_or_run_time(run_time.ToInternalValue()), delay_or_run_time_index(1),
      delay_policy(delay_policy), task_runner(std::move(task_runner)),
      handle_delegate(std::move(delegate)) {}

PostedTask::PostedTask(PostedTask&&) noexcept = default;
PostedTask& PostedTask::operator=(PostedTask&&) noexcept = default;
PostedTask::~PostedTask() = default;

// Either form counts, so a stored value of zero reads as not delayed whichever the index says.
bool PostedTask::is_delayed() const { return delay_or_run_time != 0; }

// The CHECK stops the process if SetRunTime or the run-time constructor already switched the field
// to an absolute time.
TimeDelta PostedTask::delay() const {
  CHECK(delay_or_run_time_index == 0) << "The posted task holds a run time";
  return TimeDelta::FromInternalValue(delay_or_run_time);
}

TimeTicks PostedTask::delayed_run_time() const {
  CHECK(delay_or_run_time_index == 1) << "The posted task holds a delay";
  return TimeTicks::FromInternalValue(delay_or_run_time);
}

// Overwrites a delay in place; afterwards delay() fails its CHECK and delayed_run_time() returns
// this value.
void PostedTask::SetRunTime(TimeTicks run_time) {
  delay_or_run_time = run_time.ToInternalValue();
  delay_or_run_time_index = 1;
}

// A posted task still holding a relative delay gets a null delayed run time here.
Task::Task(PostedTask&& posted_task, EnqueueOrder sequence_order,
           EnqueueOrder enqueue_order, TimeTicks queue_time, TimeDelta leeway)
    : PendingTask(posted_task.location, std::move(posted_task.callback),
                  queue_time,
                  posted_task.has_run_time() ? posted_task.delayed_run_time()
                                             : TimeTicks()),
      task_type(posted_task.task_type),
      has_handle_delegate(posted_task.has_handle_delegate),
      task_runner(std::move(posted_task.task_runner)),
      enqueue_order(enqueue_order),
      handle_delegate(std::move(posted_task.handle_delegate)) {
  this->leeway = leeway;
  delay_policy = posted_task.delay_policy;
  nestable = posted_task.nestable;
  sequence_num = static_cast<int32_t>(sequence_order);
}

// The index is kept only on a live delegate; without one it is dropped silently.
void Task::SetHeapHandle(int64_t index) {
  if (internal::QueueTaskHandleDelegate* delegate = handle_delegate.get())
    delegate->SetHeapIndex(index);
}

// -1 matches what GetHeapHandle reports for a task with no delegate.
void Task::ClearHeapHandle() { SetHeapHandle(-1); }

int64_t Task::GetHeapHandle() const {
  internal::QueueTaskHandleDelegate* delegate = handle_delegate.get();
  return delegate != nullptr ? delegate->heap_index() : -1;
}

// Returns false, telling the delegate nothing, when the handle's delegate is gone or was never
// set.
bool Task::WillRunTaskWithHandle() {
  internal::QueueTaskHandleDelegate* delegate = handle_delegate.get();
  if (delegate == nullptr) return false;
  delegate->WillRunTask();
  return true;
}

bool Task::IsCancelled() const { return task.IsCancelled(); }

TimeTicks WakeUp::earliest_time() const {
  return EarliestOf(time, leeway, delay_policy);
}

TimeTicks WakeUp::latest_time() const {
  return LatestOf(time, leeway, delay_policy);
}

void TaskTiming::RecordTaskStart(LazyNow* now) {
  state_ = State::kRunning;
  if (has_wall_time_) start_time_ = now->Now();
  if (has_thread_time_) start_thread_time_ = ThreadTicks::Now();
}

// The early return keeps the first end time when this is called twice.
void TaskTiming::RecordTaskEnd(LazyNow* now) {
  if (state_ == State::kFinished) return;
  state_ = State::kFinished;
  if (has_wall_time_) end_time_ = now->Now();
  if (has_thread_time_) end_thread_time_ = ThreadTicks::Now();
}

}  // namespace base::sequence_manager
