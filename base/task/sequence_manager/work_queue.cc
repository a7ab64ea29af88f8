/*
 * Holds one task queue's list of ready tasks and keeps its WorkQueueSets told whenever the visible
 * front task appears, changes or disappears. A front task is visible when the queue has no fence
 * or when the task's order lies below the fence. Tasks come in through TaskPusher batches or
 * PushNonNestableTaskToFront and leave through TakeTaskFromWorkQueue; an immediate queue that runs
 * dry refills itself at once from its task queue's incoming tasks. The fence calls and
 * cancelled-task removal report changes of visibility, and removed tasks are destroyed only after
 * the bookkeeping, since a task's destructor may post.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base::sequence_manager::internal {

// Emptiness is recorded now so the destructor can tell whether this batch filled an empty queue.
WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

// Notifies only on an empty-to-nonempty change. A queue that already had tasks was reported
// earlier, and a front hidden by the fence keeps the queue out of the set.
WorkQueue::TaskPusher::~TaskPusher() {
  if (!was_empty_ || work_queue_->Empty()) return;
  if (work_queue_->work_queue_sets_ == nullptr) return;
  if (work_queue_->FenceHides(work_queue_->tasks_.front())) return;
  work_queue_->work_queue_sets_->OnTaskPushedToEmptyQueue(work_queue_);
}

void WorkQueue::TaskPusher::Push(Task task) {
  // A null callback is rejected here, before it can reach the set.
  CHECK(task.task) << "A task without a callback was pushed";
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueImpl* task_queue, const char* name,
                     QueueType type)
    : task_queue_(task_queue), name_(name), queue_type_(type) {}

WorkQueue::~WorkQueue() {
  // A task's destructor may post: take the tasks out first.
  TaskDeque tasks = std::move(tasks_);
}

// A queue with a fence and no tasks counts as blocked. Example: fence 5 with front order 7 is
// blocked; front order 3 is not.
bool WorkQueue::BlockedByFence() const {
  if (!fence_) return false;
  if (tasks_.empty()) return true;
  return FenceHides(tasks_.front());
}

void WorkQueue::PushNonNestableTaskToFront(Task task) {
  const bool was_empty = tasks_.empty();
  // Read before the push: a blocked or empty queue was out of the set and must be added, not just
  // updated.
  const bool was_blocked = IsBlocked();
  tasks_.push_front(std::move(task));
  if (work_queue_sets_ == nullptr) return;
  if (FenceHides(tasks_.front())) return;
  if (was_empty || was_blocked) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
  } else {
    work_queue_sets_->OnQueuesFrontTaskChanged(this);
  }
}

void WorkQueue::TakeImmediateIncomingQueueTasks() {
  // Precondition: the queue is empty, so the incoming tasks simply become the whole list.
  CHECK(tasks_.empty());
  task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (tasks_.empty()) return;
  if (work_queue_sets_ != nullptr && !FenceHides(tasks_.front()))
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
}

Task WorkQueue::TakeTaskFromWorkQueue() {
  CHECK(!tasks_.empty()) << "Took a task from an empty work queue";
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  // Delayed queues are not refilled here.
  if (tasks_.empty() && queue_type_ == QueueType::kImmediate) {
    // Refill at once, so that the set sees the next front task.
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  }
  // The next task and its bound state were most likely written by a
  // posting thread: start fetching them while this task runs.
  if (!tasks_.empty()) tasks_.front().task.PrefetchState();
  // Called after the refill so the set sees the new front task, or an empty queue.
  if (work_queue_sets_ != nullptr) work_queue_sets_->OnPopMinQueueInSet(this);
  task_queue_->TraceQueueSize();
  return task;
}

bool WorkQueue::RemoveCancelledTasksSlow(bool all) {
  // Allocates only once a cancelled task is met.
  std::vector<Task> removed;
  if (!all) {
    // Front-only mode stops at the first live task, so cancelled tasks behind it stay.
    while (!tasks_.empty()) {
      CHECK(tasks_.front().task) << "pending_task.task";
      if (!tasks_.front().task.IsCancelled()) break;
      removed.push_back(std::move(tasks_.front()));
      tasks_.pop_front();
    }
  } else {
    TaskDeque kept;
    // All mode rebuilds the list and keeps the order of the live tasks.
    for (Task& task : tasks_) {
      CHECK(task.task) << "pending_task.task";
      if (task.task.IsCancelled()) {
        removed.push_back(std::move(task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    // Every task moved out: the kept ones are in |kept| either way.
    tasks_.swap(kept);
  }
  // Nothing removed means nothing changed, so no notification and no trace.
  if (removed.empty()) return false;
  if (tasks_.empty() && queue_type_ == QueueType::kImmediate)
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (work_queue_sets_ != nullptr) {
    // A set heap index means the queue is in the set, so only its front changed; otherwise it was
    // out and may now have a visible front.
    if (heap_index_ != -1) {
      work_queue_sets_->OnQueuesFrontTaskChanged(this);
    } else if (!tasks_.empty() && !FenceHides(tasks_.front())) {
      work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    }
  }
  task_queue_->TraceQueueSize();
  // |removed| goes last: a task's destructor may post.
  return true;
}

bool WorkQueue::InsertFenceSilently(TaskOrder fence) {
  // Only the fence changes, so the caller must update the set itself; the result tells it whether
  // the queue was blocked before.
  const bool was_blocked = IsBlocked();
  fence_ = fence;
  return was_blocked;
}

bool WorkQueue::InsertFence(TaskOrder fence) {
  const bool was_blocked = IsBlocked();
  fence_ = fence;
  if (work_queue_sets_ == nullptr) return false;
  // Example: moving the fence from 5 to 10 with front order 7 turns a blocked queue visible, so it
  // is added and true is returned.
  if (!tasks_.empty() && was_blocked && !FenceHides(tasks_.front())) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  // Reported even if the queue was already blocked before this call.
  if (IsBlocked()) work_queue_sets_->OnQueueBlocked(this);
  return false;
}

bool WorkQueue::RemoveFence() {
  const bool was_blocked = IsBlocked();
  fence_.reset();
  // With no fence nothing is hidden, so a blocked queue with tasks gets its front back into the
  // set.
  if (was_blocked && !tasks_.empty() && work_queue_sets_ != nullptr) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  return false;
}

Value::List WorkQueue::AsValue(TimeTicks now) const {
  Value::List list;
  // Lists every task, including those behind the fence.
  for (const Task& task : tasks_)
    list.Append(TaskQueueImpl::TaskAsValue(task, now));
  return list;
}

}  // namespace base::sequence_manager::internal
