// One of a task queue's two lists of tasks ready to be chosen (immediate
// or delayed), with an optional fence that hides tasks at or after an
// order. A work queue sits in its work-queue set's heap while it has an
// unhidden front task.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class TaskQueueImpl;
class WorkQueueSets;

class WorkQueue {
 public:
  enum class QueueType : int32_t { kImmediate = 0, kDelayed = 1 };

  // Pushes a batch with one notification of the set.
  class TaskPusher {
   public:
    explicit TaskPusher(WorkQueue* work_queue);
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    ~TaskPusher();
    void Push(Task task);

   private:
    WorkQueue* work_queue_;
    const bool was_empty_;
  };

  WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  void AssignToWorkQueueSets(WorkQueueSets* sets) { work_queue_sets_ = sets; }
  void AssignSetIndex(size_t index) { work_queue_set_index_ = index; }
  // Where emptied blocks of tasks go; it must outlive this queue.
  void SetBlockPool(TaskDeque::BlockPool* pool) { tasks_.set_pool(pool); }

  const Task* GetFrontTask() const {
    return tasks_.empty() ? nullptr : &tasks_.front();
  }
  // Absent when empty or when the fence hides the front task.
  std::optional<TaskOrder> GetFrontTaskOrder() const {
    if (tasks_.empty() || FenceHides(tasks_.front())) return std::nullopt;
    return tasks_.front().task_order();
  }
  bool BlockedByFence() const;
  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }

  TaskPusher CreateTaskPusher() { return TaskPusher(this); }
  void PushNonNestableTaskToFront(Task task);
  // Refills an empty queue from the task queue's incoming queue.
  void TakeImmediateIncomingQueueTasks();
  Task TakeTaskFromWorkQueue();
  // With |all| false only the cancelled run at the front is removed.
  // Asked before every task: the usual front task that is not cancelled
  // answers here, without a call.
  bool RemoveCancelledTasks(bool all) {
    if (!all) {
      if (tasks_.empty()) return false;
      const Task& front = tasks_.front();
      if (front.task && !front.task.IsCancelled()) return false;
    }
    return RemoveCancelledTasksSlow(all);
  }

  // True when tasks were unblocked.
  bool InsertFence(TaskOrder fence);
  // Returns whether the queue was blocked before; tells nobody.
  bool InsertFenceSilently(TaskOrder fence);
  bool RemoveFence();
  std::optional<TaskOrder> fence() const { return fence_; }

  Value::List AsValue(TimeTicks now) const;

  WorkQueueSets* work_queue_sets() const { return work_queue_sets_; }
  size_t work_queue_set_index() const { return work_queue_set_index_; }
  int64_t heap_index() const { return heap_index_; }
  void set_heap_index(int64_t index) { heap_index_ = index; }
  TaskQueueImpl* task_queue() const { return task_queue_; }
  const char* name() const { return name_; }
  QueueType queue_type() const { return queue_type_; }
  TaskDeque& tasks_for_testing() { return tasks_; }

 private:
  bool RemoveCancelledTasksSlow(bool all);
  bool FenceHides(const Task& task) const {
    return fence_.has_value() && task.task_order() >= *fence_;
  }
  bool IsBlocked() const {
    return fence_.has_value() && (tasks_.empty() || FenceHides(tasks_.front()));
  }

  TaskDeque tasks_;
  WorkQueueSets* work_queue_sets_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t work_queue_set_index_ = 0;
  int64_t heap_index_ = -1;
  const char* const name_;
  std::optional<TaskOrder> fence_;
  const QueueType queue_type_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
