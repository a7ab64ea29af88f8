// For each priority, a heap of work queues keyed by the order of their
// front task: one such set for all delayed work queues, one for all
// immediate ones.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/check.h"
#include "base/task/intrusive_heap.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

class WorkQueue;

class WorkQueueSets {
 public:
  // Hears each change of one set between having no queues and having some; set_index is the
  // priority.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void WorkQueueSetBecameEmpty(size_t set_index) = 0;
    virtual void WorkQueueSetBecameNonEmpty(size_t set_index) = 0;
  };

  // A copy of the top entry: the queue, and the order its front task had when it was last keyed.
  struct OldestTaskOrder {
    WorkQueue* work_queue;
    TaskOrder order;
  };

  WorkQueueSets(const char* name, Observer* observer, size_t priority_count);
  WorkQueueSets(const WorkQueueSets&) = delete;
  WorkQueueSets& operator=(const WorkQueueSets&) = delete;
  ~WorkQueueSets();

  void AddQueue(WorkQueue* work_queue, size_t set_index);
  void RemoveQueue(WorkQueue* work_queue);
  void ChangeSetIndex(WorkQueue* work_queue, size_t set_index);
  void OnTaskPushedToEmptyQueue(WorkQueue* work_queue);
  void OnQueuesFrontTaskChanged(WorkQueue* work_queue);
  void OnPopMinQueueInSet(WorkQueue* work_queue);
  void OnQueueBlocked(WorkQueue* work_queue);

  // Returns the heap's top entry, or nullopt when no queue of that priority has an entry; a set
  // index out of range stops the process.
  std::optional<OldestTaskOrder>
  GetOldestQueueAndTaskOrderInSet(size_t set_index) const {
    const Heap& heap = HeapAt(set_index);
    if (heap.empty()) return std::nullopt;
    return OldestTaskOrder{heap.Top().work_queue, heap.Top().key};
  }
  bool IsSetEmpty(size_t set_index) const { return HeapAt(set_index).empty(); }
  const char* name() const { return name_; }

 private:
  // The key is a snapshot of the queue's front task order, so every change of that front must go
  // through Replace or Erase to keep the heap ordered.
  struct Entry {
    TaskOrder key;
    WorkQueue* work_queue;
    bool operator>(const Entry& other) const { return key > other.key; }
    // The heap calls this whenever the entry moves, so the queue always knows its slot for Erase
    // and Replace.
    void SetHeapIndex(size_t index) {
      work_queue->set_heap_index(static_cast<int64_t>(index));
    }
    // -1 is the "not in any heap" mark that the methods check.
    void ClearHeapIndex() { work_queue->set_heap_index(-1); }
  };
  using Heap = IntrusiveHeap<Entry>;

  // A set index at or past the number of priorities stops the process instead of reading past the
  // vector.
  Heap& HeapAt(size_t set_index) {
    CHECK(set_index < heaps_.size()) << "A priority outside the set count";
    return *heaps_[set_index];
  }
  const Heap& HeapAt(size_t set_index) const {
    CHECK(set_index < heaps_.size()) << "A priority outside the set count";
    return *heaps_[set_index];
  }
  void EraseAndNotify(WorkQueue* work_queue);

  const char* const name_;
  std::vector<std::unique_ptr<Heap>> heaps_;
  // Not owned; adds, removes, set changes and front-task updates may call it, so it must stay
  // valid while those are called.
  Observer* const observer_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
