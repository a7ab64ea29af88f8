// Picks the work queue whose front task runs next: the most important
// priority with work first, the older of its immediate and delayed fronts,
// but never more than three delayed picks in a row while immediate work of
// that priority waits.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class TaskQueueImpl;
class WorkQueue;

class WorkQueueSelector : public WorkQueueSets::Observer {
 public:
  enum class SelectTaskOption : int32_t { kDefault = 0, kSkipDelayedTask = 1 };

  // Told when work appears after there was none, and when a queue is
  // enabled.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnTaskQueueEnabled(TaskQueueImpl* queue) = 0;
    virtual void OnWorkAvailable() = 0;
  };

  // Three delayed picks in a row, then an immediate one.
  static constexpr int32_t kMaxDelayedStarvationTasks = 3;

  WorkQueueSelector(scoped_refptr<AssociatedThreadId> associated_thread,
                    size_t priority_count);
  WorkQueueSelector(const WorkQueueSelector&) = delete;
  WorkQueueSelector& operator=(const WorkQueueSelector&) = delete;
  ~WorkQueueSelector() override;

  void AddQueue(TaskQueueImpl* queue, uint8_t priority);
  void RemoveQueue(TaskQueueImpl* queue);
  void SetQueuePriority(TaskQueueImpl* queue, uint8_t priority);
  WorkQueue* SelectWorkQueueToService(
      SelectTaskOption option = SelectTaskOption::kDefault);
  // Asked after every task: the default option's answer is the lowest set
  // bit, worked out here; skipping delayed work looks at the sets.
  std::optional<uint8_t> GetHighestPendingPriority(
      SelectTaskOption option = SelectTaskOption::kDefault) const {
    if (active_priorities_ == 0) return std::nullopt;
    if (option == SelectTaskOption::kDefault)
      return static_cast<uint8_t>(std::countr_zero(active_priorities_));
    return GetHighestPendingImmediatePriority();
  }
  void SetTaskQueueSelectorObserver(Observer* observer) {
    observer_ = observer;
  }
  Value::Dict AsValue() const;

  // WorkQueueSets::Observer:
  void WorkQueueSetBecameEmpty(size_t set_index) override;
  void WorkQueueSetBecameNonEmpty(size_t set_index) override;

  WorkQueueSets* delayed_work_queue_sets() { return &delayed_sets_; }
  WorkQueueSets* immediate_work_queue_sets() { return &immediate_sets_; }
  uint64_t active_priorities_for_testing() const { return active_priorities_; }

 private:
  std::optional<uint8_t> GetHighestPendingImmediatePriority() const;

  scoped_refptr<AssociatedThreadId> associated_thread_;
  const size_t priority_count_;
  std::vector<int32_t> non_empty_set_counts_;
  uint64_t active_priorities_ = 0;
  WorkQueueSets delayed_sets_;
  WorkQueueSets immediate_sets_;
  int32_t immediate_starvation_count_ = 0;
  Observer* observer_ = nullptr;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_
