/*
 * Chooses which work queue runs next from the delayed and immediate WorkQueueSets, both built with
 * this selector and both indexed by priority, where a lower index is more urgent. One bit per
 * priority in active_priorities_ stays set while non_empty_set_counts_ shows at least one of the
 * two sets at that priority non-empty. The lowest set bit therefore gives the most urgent priority
 * with work, and the observer hears only when the selector goes from no work to some. Within a
 * priority the older task order wins, but a count of delayed picks made over a waiting immediate
 * task caps how long immediate work can be passed over.
 */
#include "base/task/sequence_manager/work_queue_selector.h"

#include <bit>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

WorkQueueSelector::WorkQueueSelector(
    scoped_refptr<AssociatedThreadId> associated_thread, size_t priority_count)
    : associated_thread_(std::move(associated_thread)),
      priority_count_(priority_count), non_empty_set_counts_(priority_count, 0),
      delayed_sets_("delayed", this, priority_count),
      immediate_sets_("immediate", this, priority_count) {
  // The active priorities are one uint64_t bitmask, so at most 64 priorities fit.
  CHECK(priority_count >= 1 && priority_count <= 64)
      << "Between 1 and 64 priorities";
}

WorkQueueSelector::~WorkQueueSelector() = default;

void WorkQueueSelector::AddQueue(TaskQueueImpl* queue, uint8_t priority) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  delayed_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_sets_.AddQueue(queue->immediate_work_queue(), priority);
}

void WorkQueueSelector::RemoveQueue(TaskQueueImpl* queue) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  // A disabled queue is treated as absent from the sets, as in SetQueuePriority, so there is
  // nothing to remove.
  if (!queue->IsQueueEnabled()) return;
  delayed_sets_.RemoveQueue(queue->delayed_work_queue());
  immediate_sets_.RemoveQueue(queue->immediate_work_queue());
}

void WorkQueueSelector::SetQueuePriority(TaskQueueImpl* queue,
                                         uint8_t priority) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  CHECK(priority < priority_count_) << "A priority outside the set count";
  if (queue->IsQueueEnabled()) {
    delayed_sets_.ChangeSetIndex(queue->delayed_work_queue(), priority);
    immediate_sets_.ChangeSetIndex(queue->immediate_work_queue(), priority);
  } else {
    // A disabled queue only records its new index; no set is touched.
    queue->delayed_work_queue()->AssignSetIndex(priority);
    queue->immediate_work_queue()->AssignSetIndex(priority);
  }
}

void WorkQueueSelector::WorkQueueSetBecameEmpty(size_t set_index) {
  CHECK(set_index < priority_count_);
  // The count covers both the delayed and the immediate set. Example: priority 2 with both sets
  // non-empty has a count of 2; one empties and the bit stays, both empty and it clears.
  if (--non_empty_set_counts_[set_index] == 0)
    active_priorities_ &= ~(uint64_t{1} << set_index);
}

void WorkQueueSelector::WorkQueueSetBecameNonEmpty(size_t set_index) {
  CHECK(set_index < priority_count_);
  const uint64_t before = active_priorities_;
  if (++non_empty_set_counts_[set_index] == 1)
    active_priorities_ |= uint64_t{1} << set_index;
  // Reported only on the change from no active priority to one.
  if (before == 0 && observer_ != nullptr) observer_->OnWorkAvailable();
}

std::optional<uint8_t>
WorkQueueSelector::GetHighestPendingImmediatePriority() const {
  // Visits the set bits lowest first; bits &= bits - 1 clears the lowest one. Example: 0b1010
  // visits priority 1, then 3.
  for (uint64_t bits = active_priorities_; bits != 0; bits &= bits - 1) {
    const size_t priority = static_cast<size_t>(std::countr_zero(bits));
    if (priority >= priority_count_) break;
    // A bit may be set by the delayed set alone, so the immediate set is checked.
    if (!immediate_sets_.IsSetEmpty(priority))
      return static_cast<uint8_t>(priority);
  }
  return std::nullopt;
}

WorkQueue*
WorkQueueSelector::SelectWorkQueueToService(SelectTaskOption option) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  if (active_priorities_ == 0) return nullptr;
  if (option == SelectTaskOption::kSkipDelayedTask) {
    // A priority that is active only through its delayed set yields no queue, and the search moves
    // on to the next one.
    for (uint64_t bits = active_priorities_; bits != 0; bits &= bits - 1) {
      const size_t priority = static_cast<size_t>(std::countr_zero(bits));
      auto oldest = immediate_sets_.GetOldestQueueAndTaskOrderInSet(priority);
      if (oldest) return oldest->work_queue;
    }
    return nullptr;
  }
  // The lowest set bit is the most urgent priority that has any work.
  const size_t priority =
      static_cast<size_t>(std::countr_zero(active_priorities_));
  // Nothing delayed at this priority (the usual case): the oldest immediate
  // queue, with nothing to weigh it against.
  if (delayed_sets_.IsSetEmpty(priority)) {
    // No delayed competitor here, so any starvation run ends.
    immediate_starvation_count_ = 0;
    auto immediate = immediate_sets_.GetOldestQueueAndTaskOrderInSet(priority);
    return immediate ? immediate->work_queue : nullptr;
  }
  auto immediate = immediate_sets_.GetOldestQueueAndTaskOrderInSet(priority);
  auto delayed = delayed_sets_.GetOldestQueueAndTaskOrderInSet(priority);
  WorkQueue* chosen = nullptr;
  // Below the limit the older task order wins, and a tie goes to the delayed queue because the
  // comparison is strict.
  if (immediate_starvation_count_ < kMaxDelayedStarvationTasks) {
    if (immediate && delayed) {
      chosen = immediate->order < delayed->order ? immediate->work_queue
                                                 : delayed->work_queue;
    } else if (immediate) {
      chosen = immediate->work_queue;
    } else if (delayed) {
      chosen = delayed->work_queue;
    }
  } else {
    // At the limit, immediate work wins whenever there is any.
    chosen = immediate ? immediate->work_queue
                       : (delayed ? delayed->work_queue : nullptr);
  }
  // Counts only delayed picks made while an immediate task was waiting; any other pick resets the
  // count. Example: after kMaxDelayedStarvationTasks such picks, the next pick is immediate and
  // the count returns to 0.
  if (chosen != nullptr &&
      chosen->queue_type() == WorkQueue::QueueType::kDelayed &&
      immediate.has_value()) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return chosen;
}

Value::Dict WorkQueueSelector::AsValue() const {
  Value::Dict dict;
  // Only the starvation count is exposed; the set contents are not.
  dict.Set("immediate_starvation_count", immediate_starvation_count_);
  return dict;
}

}  // namespace base::sequence_manager::internal
