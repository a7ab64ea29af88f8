// The records a task is carried in inside the sequence manager: the posted
// task a runner hands to a queue, the queued task, the order by which
// queues are compared, the wake-up a queue asks for, and the timing and
// selection records handed to observers and the thread controller.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASKS_H_

#include <cstdint>
#include <optional>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

class LazyNow;

namespace sequence_manager {

// Position of a task in the manager's global order. 0 is unset, 1 is the
// blocking fence; real orders start at 2.
using EnqueueOrder = uint64_t;
inline constexpr EnqueueOrder kNoEnqueueOrder = 0;
inline constexpr EnqueueOrder kBlockingFenceOrder = 1;
inline constexpr EnqueueOrder kFirstEnqueueOrder = 2;

// A precise delay this long or longer is not worth a precise wake-up.
inline constexpr TimeDelta kMaxPreciseDelay = Milliseconds(36);

namespace internal {
class QueueTaskHandleDelegate;
}  // namespace internal

// What a task runner of a queue builds for each post.
struct PostedTask {
  // The delay form.
  PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
             OnceClosure callback, Location location, TimeDelta delay,
             bool nestable, uint8_t task_type,
             WeakPtr<internal::QueueTaskHandleDelegate> handle_delegate = {});
  // The run-time form.
  PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
             OnceClosure callback, Location location, TimeTicks run_time,
             DelayPolicy delay_policy, bool nestable, uint8_t task_type,
             WeakPtr<internal::QueueTaskHandleDelegate> handle_delegate = {});
  PostedTask(PostedTask&&) noexcept;
  PostedTask& operator=(PostedTask&&) noexcept;
  ~PostedTask();

  bool is_delayed() const;
  // Reading the other form stops the process.
  TimeDelta delay() const;
  TimeTicks delayed_run_time() const;
  bool has_run_time() const { return delay_or_run_time_index == 1; }
  // Switches to the run-time form.
  void SetRunTime(TimeTicks run_time);

  OnceClosure callback;
  Location location;
  bool nestable = true;
  uint8_t task_type = 0;
  // 0: a delay, 1: a run time.
  int64_t delay_or_run_time = 0;
  uint8_t delay_or_run_time_index = 0;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  scoped_refptr<SequencedTaskRunner> task_runner;
  WeakPtr<internal::QueueTaskHandleDelegate> handle_delegate;
  bool has_handle_delegate = false;
};

// Lexicographic: enqueue order, then run time, then sequence number by the
// sign of their wrapping difference.
class TaskOrder {
 public:
  TaskOrder(EnqueueOrder enqueue_order, TimeTicks delayed_run_time,
            int32_t sequence_num)
      : enqueue_order_(enqueue_order), delayed_run_time_(delayed_run_time),
        sequence_num_(sequence_num) {}

  // The fence that hides every task.
  static TaskOrder Blocking() {
    return TaskOrder(kBlockingFenceOrder, TimeTicks(), 0);
  }
  static TaskOrder AtEnqueueOrder(EnqueueOrder order) {
    return TaskOrder(order, TimeTicks(), 0);
  }

  EnqueueOrder enqueue_order() const { return enqueue_order_; }
  TimeTicks delayed_run_time() const { return delayed_run_time_; }
  int32_t sequence_num() const { return sequence_num_; }

  // Inline: selection compares orders several times per task.
  bool operator<(const TaskOrder& other) const {
    if (enqueue_order_ != other.enqueue_order_)
      return enqueue_order_ < other.enqueue_order_;
    if (delayed_run_time_ != other.delayed_run_time_)
      return delayed_run_time_ < other.delayed_run_time_;
    // Wrapping difference: the order survives the counter's overflow.
    const uint32_t difference = static_cast<uint32_t>(sequence_num_) -
                                static_cast<uint32_t>(other.sequence_num_);
    return static_cast<int32_t>(difference) < 0;
  }
  bool operator>(const TaskOrder& other) const { return other < *this; }
  bool operator>=(const TaskOrder& other) const { return !(*this < other); }
  bool operator==(const TaskOrder& other) const {
    return enqueue_order_ == other.enqueue_order_ &&
           delayed_run_time_ == other.delayed_run_time_ &&
           sequence_num_ == other.sequence_num_;
  }

 private:
  EnqueueOrder enqueue_order_;
  TimeTicks delayed_run_time_;
  int32_t sequence_num_;
};

// The record stored in every task-queue container.
struct Task : public PendingTask {
  Task(PostedTask&& posted_task, EnqueueOrder sequence_order,
       EnqueueOrder enqueue_order = kNoEnqueueOrder,
       TimeTicks queue_time = TimeTicks(), TimeDelta leeway = TimeDelta());
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;

  TaskOrder task_order() const {
    return TaskOrder(enqueue_order,
                     delayed_run_time.is_null() ? TimeTicks()
                                                : latest_delayed_run_time(),
                     sequence_num);
  }

  // Forward the task's place in the delayed incoming heap to its cancel
  // handle, while that handle lives.
  void SetHeapHandle(int64_t index);
  void ClearHeapHandle();
  int64_t GetHeapHandle() const;

  // False when the task was cancelled through its handle (or the handle is
  // gone); otherwise tells the handle the task runs now. A task without a
  // cancel handle (most) answers inline.
  bool WillRunTask() {
    if (!has_handle_delegate) return true;
    return WillRunTaskWithHandle();
  }
  bool IsCancelled() const;

  // The two narrow fields sit in the pending task's tail padding.
  uint8_t task_type = 0;
  bool has_handle_delegate = false;
  scoped_refptr<SequencedTaskRunner> task_runner;
  EnqueueOrder enqueue_order = kNoEnqueueOrder;
  WeakPtr<internal::QueueTaskHandleDelegate> handle_delegate;

 private:
  bool WillRunTaskWithHandle();
};

// A queue's wish to be woken.
struct WakeUp {
  TimeTicks time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;

  TimeTicks earliest_time() const;
  TimeTicks latest_time() const;
  bool is_immediate() const { return time.is_null(); }
  bool operator==(const WakeUp& other) const {
    return time == other.time && leeway == other.leeway &&
           delay_policy == other.delay_policy;
  }
};

// Per running task, for timing observers.
class TaskTiming {
 public:
  enum class State : int32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  TaskTiming(bool has_wall_time, bool has_thread_time)
      : has_wall_time_(has_wall_time), has_thread_time_(has_thread_time) {}

  void RecordTaskStart(LazyNow* now);
  // Keeps the first end when called twice.
  void RecordTaskEnd(LazyNow* now);

  State state() const { return state_; }
  bool has_wall_time() const { return has_wall_time_; }
  bool has_thread_time() const { return has_thread_time_; }
  TimeTicks start_time() const { return start_time_; }
  TimeTicks end_time() const { return end_time_; }
  ThreadTicks start_thread_time() const { return start_thread_time_; }
  ThreadTicks end_thread_time() const { return end_thread_time_; }
  TimeDelta wall_duration() const { return end_time_ - start_time_; }

 private:
  State state_ = State::kNotStarted;
  bool has_wall_time_;
  bool has_thread_time_;
  TimeTicks start_time_;
  TimeTicks end_time_;
  ThreadTicks start_thread_time_;
  ThreadTicks end_thread_time_;
};

// What the manager hands its thread controller for one task.
struct SelectedTask {
  using TraceLogger = RepeatingCallback<void(const Task&)>;

  // Most queues have no trace logger: copying a null one costs nothing.
  SelectedTask(Task& task, const TraceLogger& logger, uint8_t priority,
               int32_t posting_priority, int32_t queue_name)
      : task(task), priority(priority), posting_priority(posting_priority),
        queue_name(queue_name) {
    if (!logger.is_null()) trace_logger = logger;
  }
  SelectedTask(const SelectedTask&) = default;
  ~SelectedTask() = default;

  Task& task;
  TraceLogger trace_logger;
  uint8_t priority;
  int32_t posting_priority;
  int32_t queue_name;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
