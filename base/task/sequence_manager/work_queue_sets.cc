/*
 * Keeps each set's heap in step with its work queues' front tasks. A queue holds an entry in the
 * heap of its set index, keyed by its front task's order, and leaves that heap when it has no
 * front task or is blocked. Every call that can change a queue's front or its index updates the
 * entry. The observer hears only when a set's heap goes from empty to non-empty or back. The work
 * queue's own heap index, -1 when it has no entry, tells each call whether the queue is in a heap.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include "base/check.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

WorkQueueSets::WorkQueueSets(const char* name, Observer* observer,
                             size_t priority_count)
    : name_(name), observer_(observer) {
  // One heap per priority, so a set index is a priority and must stay below priority_count; HeapAt
  // enforces that.
  heaps_.reserve(priority_count);
  for (size_t i = 0; i < priority_count; ++i)
    heaps_.push_back(std::make_unique<Heap>());
}

WorkQueueSets::~WorkQueueSets() {
  for (auto& heap : heaps_) heap->Clear();
}

void WorkQueueSets::AddQueue(WorkQueue* work_queue, size_t set_index) {
  std::optional<TaskOrder> order = work_queue->GetFrontTaskOrder();
  work_queue->AssignToWorkQueueSets(this);
  work_queue->AssignSetIndex(set_index);
  // An empty queue still learns its sets and index, so a later push finds the right heap; it just
  // gets no entry yet.
  if (!order) return;
  Heap& heap = HeapAt(set_index);
  const bool was_empty = heap.empty();
  heap.Insert(Entry{*order, work_queue});
  // Only the empty-to-non-empty step is reported, not every insert.
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(set_index);
}

void WorkQueueSets::RemoveQueue(WorkQueue* work_queue) {
  work_queue->AssignToWorkQueueSets(nullptr);
  // -1 means the queue holds no heap entry, so there is nothing to erase or report.
  if (work_queue->heap_index() == -1) return;
  EraseAndNotify(work_queue);
}

void WorkQueueSets::EraseAndNotify(WorkQueue* work_queue) {
  const size_t set_index = work_queue->work_queue_set_index();
  Heap& heap = HeapAt(set_index);
  heap.Erase(static_cast<size_t>(work_queue->heap_index()));
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(set_index);
}

void WorkQueueSets::ChangeSetIndex(WorkQueue* work_queue, size_t set_index) {
  const size_t old_index = work_queue->work_queue_set_index();
  std::optional<TaskOrder> order = work_queue->GetFrontTaskOrder();
  // Validate before touching anything.
  HeapAt(set_index);
  // A queue without an entry only changes its index; it is inserted under the new index when a
  // task is next pushed to it.
  if (order && work_queue->heap_index() != -1) {
    Heap& old_heap = HeapAt(old_index);
    old_heap.Erase(static_cast<size_t>(work_queue->heap_index()));
    work_queue->AssignSetIndex(set_index);
    Heap& heap = HeapAt(set_index);
    const bool was_empty = heap.empty();
    heap.Insert(Entry{*order, work_queue});
    // The new set's non-empty report comes before the old set's empty one: moving the only queue
    // of priority 2 to priority 0 reports 0 non-empty, then 2 empty.
    if (was_empty) observer_->WorkQueueSetBecameNonEmpty(set_index);
    if (old_heap.empty()) observer_->WorkQueueSetBecameEmpty(old_index);
    return;
  }
  work_queue->AssignSetIndex(set_index);
}

void WorkQueueSets::OnTaskPushedToEmptyQueue(WorkQueue* work_queue) {
  std::optional<TaskOrder> order = work_queue->GetFrontTaskOrder();
  CHECK(order.has_value()) << "The work queue has no front task";
  const size_t set_index = work_queue->work_queue_set_index();
  Heap& heap = HeapAt(set_index);
  if (work_queue->heap_index() != -1) {
    // Already present (its front changed underneath): re-key it.
    heap.Replace(static_cast<size_t>(work_queue->heap_index()),
                 Entry{*order, work_queue});
    return;
  }
  const bool was_empty = heap.empty();
  heap.Insert(Entry{*order, work_queue});
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(set_index);
}

// Called only for a queue that has an entry, and the CHECK stops the process otherwise. A new
// front re-keys the entry in place; no front removes it.
void WorkQueueSets::OnQueuesFrontTaskChanged(WorkQueue* work_queue) {
  CHECK(work_queue->heap_index() != -1);
  std::optional<TaskOrder> order = work_queue->GetFrontTaskOrder();
  if (order) {
    HeapAt(work_queue->work_queue_set_index())
        .Replace(static_cast<size_t>(work_queue->heap_index()),
                 Entry{*order, work_queue});
  } else {
    EraseAndNotify(work_queue);
  }
}

// Unlike OnQueuesFrontTaskChanged, this ignores a queue without an entry.
void WorkQueueSets::OnPopMinQueueInSet(WorkQueue* work_queue) {
  if (work_queue->heap_index() == -1) return;
  std::optional<TaskOrder> order = work_queue->GetFrontTaskOrder();
  if (order) {
    HeapAt(work_queue->work_queue_set_index())
        .Replace(static_cast<size_t>(work_queue->heap_index()),
                 Entry{*order, work_queue});
  } else {
    EraseAndNotify(work_queue);
  }
}

// Dropping the entry keeps a blocked queue from being picked as its set's oldest.
void WorkQueueSets::OnQueueBlocked(WorkQueue* work_queue) {
  if (work_queue->heap_index() == -1) return;
  EraseAndNotify(work_queue);
}

}  // namespace base::sequence_manager::internal
