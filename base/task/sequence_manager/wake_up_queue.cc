/*
 * Keeps one heap entry per registered task queue holding the wake-up that queue asked for, with
 * the earliest latest_time on top, and each entry writes its heap position back into its queue so
 * later changes find it without a search. SetNextWakeUpForQueue inserts, replaces or erases that
 * entry and calls OnNextWakeUpChanged only when the top wake-up differs from before; each subclass
 * decides where that report goes. MoveReadyDelayedTasksToWorkQueues wakes each queue whose time
 * has come and then lets the new top queues update themselves until the top settles.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <utility>

#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

// IntrusiveHeap calls this whenever the entry moves, so the queue always knows the slot that
// Replace and Erase need.
void WakeUpQueue::Entry::SetHeapIndex(size_t index) {
  queue->set_wake_up_heap_index(static_cast<int64_t>(index));
}

// -1 means "no entry in the heap"; SetNextWakeUpForQueue and RemoveQueue test for it.
void WakeUpQueue::Entry::ClearHeapIndex() { queue->set_wake_up_heap_index(-1); }

WakeUpQueue::WakeUpQueue(scoped_refptr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

// Clearing lets each remaining entry clear its queue's stored index before the heap goes away.
WakeUpQueue::~WakeUpQueue() { wake_up_heap_.Clear(); }

void WakeUpQueue::SetNextWakeUpForQueue(TaskQueueImpl* queue, LazyNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  // Taken before the change so that only a change of the top is reported. Example: tops at 10ms,
  // queue B moves from 20ms to 15ms, so the top stays 10ms and nothing is reported; if instead the
  // 10ms queue moves to 30ms, the top becomes 15ms and that is reported.
  const std::optional<WakeUp> previous = GetNextDelayedWakeUp();
  const int64_t index = queue->wake_up_heap_index();
  if (wake_up) {
    if (index != -1) {
      wake_up_heap_.Replace(static_cast<size_t>(index), Entry{*wake_up, queue});
    } else {
      wake_up_heap_.Insert(Entry{*wake_up, queue});
    }
  } else if (index != -1) {
    // A queue that asks for no wake-up and has no entry falls through with nothing to do.
    wake_up_heap_.Erase(static_cast<size_t>(index));
  }
  const std::optional<WakeUp> next = GetNextDelayedWakeUp();
  if (previous == next) return;
  OnNextWakeUpChanged(lazy_now, next);
}

void WakeUpQueue::RemoveQueue(TaskQueueImpl* queue, LazyNow* lazy_now) {
  // Returning here skips the thread check and any report for a queue that has no entry.
  if (queue->wake_up_heap_index() == -1) return;
  SetNextWakeUpForQueue(queue, lazy_now, std::nullopt);
}

std::optional<WakeUp> WakeUpQueue::GetNextDelayedWakeUp() const {
  if (wake_up_heap_.empty()) return std::nullopt;
  return wake_up_heap_.Top().wake_up;
}

void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(
    LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  bool woke_any = false;
  // The heap is ordered by latest_time, but a wake-up is due once its earliest_time has passed.
  // The loop ends only when OnWakeUp has moved the top entry later or out of the heap.
  while (!wake_up_heap_.empty() &&
         lazy_now->Now() >= wake_up_heap_.Top().wake_up.earliest_time()) {
    wake_up_heap_.Top().queue->OnWakeUp(lazy_now, enqueue_order);
    woke_any = true;
  }
  // With no queue woken, the top cannot have been affected, so there is nothing to settle.
  if (!woke_any || wake_up_heap_.empty()) return;
  // Waking a queue may change what a throttler allows for the others: bring
  // each queue that reaches the top up to date until the top settles.
  TaskQueueImpl* queue = wake_up_heap_.Top().queue;
  // Stops when updating leaves the same queue on top or empties the heap. Example: A is on top and
  // its update sinks it below B; B is updated and stays on top, so the loop ends.
  while (true) {
    queue->UpdateWakeUp(lazy_now);
    if (wake_up_heap_.empty()) return;
    TaskQueueImpl* top = wake_up_heap_.Top().queue;
    if (top == queue) return;
    queue = top;
  }
}

void WakeUpQueue::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  // Keeps asking whichever queue is on top until one reports that it removed nothing or the heap
  // empties.
  while (!wake_up_heap_.empty() &&
         wake_up_heap_.Top().queue->RemoveAllCanceledDelayedTasksFromFront(
             lazy_now)) {
  }
}

Value::Dict WakeUpQueue::AsValue(TimeTicks now) const {
  Value::Dict dict;
  dict.Set("name", GetName());
  dict.Set("registered_delay_count", static_cast<int>(wake_up_heap_.size()));
  if (!wake_up_heap_.empty()) {
    // Uses time rather than latest_time and is negative when overdue. Example: a top at now + 5ms
    // gives 5.0.
    const TimeDelta delay = wake_up_heap_.Top().wake_up.time - now;
    dict.Set("next_delay_ms", delay.InMillisecondsF());
  }
  return dict;
}

DefaultWakeUpQueue::DefaultWakeUpQueue(
    scoped_refptr<AssociatedThreadId> associated_thread,
    SequenceManagerImpl* sequence_manager)
    : WakeUpQueue(std::move(associated_thread)),
      sequence_manager_(sequence_manager) {}

DefaultWakeUpQueue::~DefaultWakeUpQueue() { sequence_manager_ = nullptr; }

void DefaultWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // LazyNow reads the manager's clock only if something asks for the time.
  LazyNow lazy_now(sequence_manager_->GetTickClock());
  RemoveQueue(queue, &lazy_now);
}

void DefaultWakeUpQueue::OnNextWakeUpChanged(LazyNow* lazy_now,
                                             std::optional<WakeUp> wake_up) {
  // Null after destruction, so no report reaches the sequence manager then.
  if (sequence_manager_ != nullptr)
    sequence_manager_->SetNextWakeUp(lazy_now, wake_up);
}

NonWakingWakeUpQueue::NonWakingWakeUpQueue(
    scoped_refptr<AssociatedThreadId> associated_thread)
    : WakeUpQueue(std::move(associated_thread)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // No time is needed, since this queue's OnNextWakeUpChanged ignores lazy_now and
  // SetNextWakeUpForQueue uses it for nothing else.
  RemoveQueue(queue, nullptr);
}

}  // namespace base::sequence_manager::internal
