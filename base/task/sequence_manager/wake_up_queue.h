// Collects the wake-ups that task queues ask for, tells its owner when the
// earliest one changes, and on a wake-up has every due queue move its ready
// delayed tasks. The default queue's changes reach the sequence manager;
// the non-waking queue's never do.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

#include <optional>

#include "base/memory/scoped_refptr.h"
#include "base/task/intrusive_heap.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/values.h"

namespace base {

class LazyNow;

namespace sequence_manager::internal {

class SequenceManagerImpl;
class TaskQueueImpl;

// Base for the wake-up queues. The heap and the thread check are shared, and subclasses choose
// only where a change of the earliest wake-up is reported and how a queue is unregistered.
class WakeUpQueue {
 public:
  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  virtual ~WakeUpQueue();

  // Drops the queue's entry, if any. The default queue reads its manager's clock to do so; the
  // non-waking queue passes no time.
  virtual void UnregisterQueue(TaskQueueImpl* queue) = 0;
  virtual const char* GetName() const = 0;

  // Records, moves or (with none) removes the queue's entry.
  void SetNextWakeUpForQueue(TaskQueueImpl* queue, LazyNow* lazy_now,
                             std::optional<WakeUp> wake_up);
  // Earliest by latest_time, or none when no queue has asked for a wake-up.
  std::optional<WakeUp> GetNextDelayedWakeUp() const;
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now,
                                         EnqueueOrder enqueue_order);
  // Only the top queue is trimmed each round, so canceled tasks of queues below the top stay.
  void RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now);
  Value::Dict AsValue(TimeTicks now) const;
  bool empty() const { return wake_up_heap_.empty(); }
  size_t size() const { return wake_up_heap_.size(); }

 protected:
  explicit WakeUpQueue(scoped_refptr<AssociatedThreadId> associated_thread);

  // Called only when the top wake-up changed; none means the heap became empty. lazy_now may be
  // null when reached through NonWakingWakeUpQueue::UnregisterQueue.
  virtual void OnNextWakeUpChanged(LazyNow* lazy_now,
                                   std::optional<WakeUp> wake_up) = 0;
  void RemoveQueue(TaskQueueImpl* queue, LazyNow* lazy_now);

 private:
  // Heap element pairing a wake-up with the queue that asked for it.
  struct Entry {
    WakeUp wake_up;
    TaskQueueImpl* queue;
    // IntrusiveHeap orders with this greater-than, so the entry with the earliest latest_time is
    // on top, whatever its earliest_time.
    bool operator>(const Entry& other) const {
      return wake_up.latest_time() > other.wake_up.latest_time();
    }
    void SetHeapIndex(size_t index);
    void ClearHeapIndex();
  };

  // A queue has at most one entry here, because SetNextWakeUpForQueue replaces in place whenever
  // the queue's stored index is set.
  IntrusiveHeap<Entry> wake_up_heap_;
  scoped_refptr<AssociatedThreadId> associated_thread_;
};

class DefaultWakeUpQueue : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(scoped_refptr<AssociatedThreadId> associated_thread,
                     SequenceManagerImpl* sequence_manager);
  ~DefaultWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override { return "DefaultWakeUpQueue"; }

 private:
  void OnNextWakeUpChanged(LazyNow* lazy_now,
                           std::optional<WakeUp> wake_up) override;

  // Cleared in the destructor and checked before each report.
  SequenceManagerImpl* sequence_manager_;
};

class NonWakingWakeUpQueue : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(
      scoped_refptr<AssociatedThreadId> associated_thread);
  ~NonWakingWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override { return "NonWakingWakeUpQueue"; }

 private:
  void OnNextWakeUpChanged(LazyNow*, std::optional<WakeUp>) override {}
};

}  // namespace sequence_manager::internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
