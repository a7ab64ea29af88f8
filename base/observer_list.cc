/*
 * Keeps observers in a vector and lets iterations run while observers are added or removed. Each
 * iterator registers in the list's live_iterators_. While any iterator is registered, removal
 * writes null in place of erasing, so indices stay valid and iterators skip the nulls. The last
 * iterator to end erases the nulls. Destroying the list detaches its iterators, whose end index
 * then becomes 0.
 */
#include "base/observer_list.h"

#include <algorithm>
#include <limits>

#include "base/check.h"

namespace base {

// With kExistingOnly and 4 observers, max_index_ is 4, so a fifth added at index 4 is never
// reached. With kAllObservers the bound is the vector's current size.
ObserverListBase::Iterator::Iterator(ObserverListBase* list)
    : list_(list),
      max_index_(list->policy_ == ObserverListPolicy::kAllObservers
                     ? std::numeric_limits<size_t>::max()
                     : list->observers_.size()) {
  // The iterator is appended first, so any other live iteration makes it not the only node.
  list_->live_iterators_.Append(this);
  // The lists of this program forbid reentrant iteration, but survive it.
  if (!list_->live_iterators_.IsOnlyRemainingNode(this)) {
    logging::CheckError::DumpWillBeCheck(
        "!check_reentrancy || reentrancy != "
        "ObserverListReentrancyPolicy::kDisallowReentrancy || "
        "list_.IsOnlyRemainingNode()");
  }
  // Leading entries may already be null when an iteration starts during another one.
  SkipRemoved();
}

ObserverListBase::Iterator::~Iterator() {
  if (list_ != nullptr) {
    // Only the last live iterator compacts; erasing earlier would shift the positions of
    // iterations still running.
    if (list_->live_iterators_.IsOnlyRemainingNode(this)) {
      std::erase(list_->observers_, nullptr);
    }
    RemoveFromList();
  }
}

size_t ObserverListBase::Iterator::EndIndex() const {
  // A detached iterator has end 0, so GetCurrent returns null and loops stop.
  return list_ == nullptr ? 0 : std::min(list_->observers_.size(), max_index_);
}

void ObserverListBase::Iterator::SkipRemoved() {
  const size_t end = EndIndex();
  while (index_ < end && list_->observers_[index_] == nullptr) ++index_;
}

void* ObserverListBase::Iterator::GetCurrent() const {
  return index_ < EndIndex() ? list_->observers_[index_] : nullptr;
}

void ObserverListBase::Iterator::Advance() {
  if (index_ < EndIndex()) ++index_;
  SkipRemoved();
}

ObserverListBase::~ObserverListBase() {
  // Iterations that outlive the list visit nothing further.
  while (!live_iterators_.empty()) {
    // Each pass unlinks the head, so the loop ends once every iterator is detached.
    auto* iterator = static_cast<Iterator*>(live_iterators_.head());
    iterator->list_ = nullptr;
    iterator->RemoveFromList();
  }
}

void ObserverListBase::AddObserverImpl(void* observer) {
  // Null is refused because null marks removed entries.
  if (observer == nullptr) return;
  if (HasObserverImpl(observer)) {
    DUMP_WILL_BE_NOTREACHED() << "Observers can only be added once!";
    return;
  }
  // The count excludes nulled entries, so empty() stays correct while they remain.
  ++live_observers_;
  observers_.push_back(observer);
}

void ObserverListBase::RemoveObserverImpl(const void* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end()) return;
  // A null argument can match a removed slot; the check keeps the count from dropping for it.
  if (*it != nullptr) --live_observers_;
  if (live_iterators_.empty())
    observers_.erase(it);
  else
    *it = nullptr;
}

bool ObserverListBase::HasObserverImpl(const void* observer) const {
  // Removed slots hold null, so null is never reported as present.
  return observer != nullptr && std::find(observers_.begin(), observers_.end(),
                                          observer) != observers_.end();
}

void ObserverListBase::Clear() {
  // Follows the same rule as removal: erase when no iteration runs, otherwise null in place.
  if (live_iterators_.empty())
    observers_.clear();
  else
    std::fill(observers_.begin(), observers_.end(), nullptr);
  live_observers_ = 0;
}

}  // namespace base
