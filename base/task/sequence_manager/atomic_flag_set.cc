/*
 * Keeps groups of 64 flag slots on an owning doubly linked list (unique_ptr forward, raw back),
 * and also on an intrusive list of groups with a free slot. AddFlag fills the lowest free slot of
 * the first such group, making a new group when none is left. SetActive touches only the group's
 * atomic word. Adding, releasing and sweeping run on the sequence, and releasing a group's last
 * slot frees the group.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <bit>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager::internal {

AtomicFlagSet::Group::Group() = default;

AtomicFlagSet::Group::~Group() {
  // Free the rest of the list iteratively, so that a long list does not
  // recurse once per group.
  std::unique_ptr<Group> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

AtomicFlagSet::Flag::Flag(Flag&& other) noexcept
    : set_(other.set_), group_(other.group_), flag_bit_(other.flag_bit_) {
  // The moved-from flag is left released, so its destructor gives nothing back.
  other.set_ = nullptr;
  other.group_ = nullptr;
  other.flag_bit_ = 0;
}

AtomicFlagSet::Flag& AtomicFlagSet::Flag::operator=(Flag&& other) noexcept {
  if (this != &other) {
    // The flag held so far goes back to its set before the other one is taken over.
    ReleaseAtomicFlag();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    flag_bit_ = std::exchange(other.flag_bit_, 0);
  }
  return *this;
}

AtomicFlagSet::Flag::~Flag() { ReleaseAtomicFlag(); }

void AtomicFlagSet::Flag::SetActive(bool active) {
  CHECK(group_ != nullptr);
  if (active) {
    group_->flags.fetch_or(flag_bit_, std::memory_order_acq_rel);
  } else {
    group_->flags.fetch_and(~flag_bit_, std::memory_order_acq_rel);
  }
}

void AtomicFlagSet::Flag::ReleaseAtomicFlag() {
  if (group_ == nullptr) return;
  set_->associated_thread_->AssertInSequenceWithCurrentThread();
  // Lowered first, so a later sweep does not find this bit raised with no callback behind it.
  group_->flags.fetch_and(~flag_bit_, std::memory_order_acq_rel);
  // A full group gains a free slot here, so it goes back on the partially free list.
  if (group_->IsFull()) set_->AddToPartiallyFreeList(group_);
  const int index = std::countr_zero(flag_bit_);
  group_->flag_callbacks[static_cast<size_t>(index)] = RepeatingClosure();
  group_->allocated_flags &= ~flag_bit_;
  // An empty group leaves both lists and is freed; the two resets below only touch this flag.
  if (group_->allocated_flags == 0) {
    set_->RemoveFromPartiallyFreeList(group_);
    set_->RemoveFromAllocList(group_);
  }
  set_ = nullptr;
  group_ = nullptr;
}

AtomicFlagSet::AtomicFlagSet(
    scoped_refptr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

AtomicFlagSet::~AtomicFlagSet() = default;

AtomicFlagSet::Flag AtomicFlagSet::AddFlag(RepeatingClosure callback) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  // No group has a free slot, so a new group goes to the head of both the owning list and the free
  // list.
  if (partially_free_list_head_ == nullptr) {
    auto group = std::make_unique<Group>();
    Group* raw = group.get();
    if (alloc_list_head_) alloc_list_head_->prev = raw;
    group->next = std::move(alloc_list_head_);
    alloc_list_head_ = std::move(group);
    AddToPartiallyFreeList(raw);
  }
  Group* group = partially_free_list_head_;
  CHECK(!group->IsFull());
  // Trailing ones count the taken low slots, so this is the lowest free slot; e.g. 0b0111 gives
  // index 3 and bit 0b1000.
  const int index = std::countr_one(group->allocated_flags);
  const uint64_t bit = uint64_t{1} << index;
  group->flag_callbacks[static_cast<size_t>(index)] = std::move(callback);
  group->allocated_flags |= bit;
  // Taking the last slot removes the group from the free list.
  if (group->IsFull()) RemoveFromPartiallyFreeList(group);
  return Flag(this, group, bit);
}

void AtomicFlagSet::RunActiveCallbacks() const {
  associated_thread_->AssertInSequenceWithCurrentThread();
  for (Group* group = alloc_list_head_.get(); group != nullptr;
       group = group->next.get()) {
    // Asked before every task and mostly clear: a load first, so that a
    // clear group's line is only shared with the posting threads, not
    // taken from them (a flag raised after the load is run next time).
    if (group->flags.load(std::memory_order_acquire) == 0) continue;
    // Reading and clearing in one atomic step means each raise runs its callback at most once per
    // sweep.
    uint64_t active = group->flags.exchange(0, std::memory_order_acq_rel);
    while (active != 0) {
      const int index = std::countr_zero(active);
      // Clears the lowest set bit, the one |index| names: 0b1010 gives index 1 and leaves 0b1000.
      active &= active - 1;
      // A copy keeps the bound state alive while the callback runs.
      RepeatingClosure callback =
          group->flag_callbacks[static_cast<size_t>(index)];
      CHECK(callback) << "A raised flag has no callback";
      callback.Run();
    }
  }
}

size_t AtomicFlagSet::GroupCountForTesting() const {
  size_t count = 0;
  for (Group* group = alloc_list_head_.get(); group != nullptr;
       group = group->next.get()) {
    ++count;
  }
  return count;
}

void AtomicFlagSet::AddToPartiallyFreeList(Group* group) {
  group->partially_free_prev = nullptr;
  group->partially_free_next = partially_free_list_head_;
  if (partially_free_list_head_ != nullptr)
    partially_free_list_head_->partially_free_prev = group;
  partially_free_list_head_ = group;
}

void AtomicFlagSet::RemoveFromPartiallyFreeList(Group* group) {
  // The head has no previous group, so it is recognized by comparing it with the head pointer.
  if (group->partially_free_prev != nullptr) {
    group->partially_free_prev->partially_free_next =
        group->partially_free_next;
  } else if (partially_free_list_head_ == group) {
    partially_free_list_head_ = group->partially_free_next;
  } else {
    return;  // Not in the list.
  }
  if (group->partially_free_next != nullptr)
    group->partially_free_next->partially_free_prev =
        group->partially_free_prev;
  group->partially_free_prev = nullptr;
  group->partially_free_next = nullptr;
}

void AtomicFlagSet::RemoveFromAllocList(Group* group) {
  // The next group is taken out first, so that freeing |group| through |owned| at the end of the
  // scope does not free the rest of the list.
  std::unique_ptr<Group> next = std::move(group->next);
  if (next) next->prev = group->prev;
  std::unique_ptr<Group> owned;
  if (group->prev != nullptr) {
    owned = std::move(group->prev->next);
    group->prev->next = std::move(next);
  } else {
    owned = std::move(alloc_list_head_);
    alloc_list_head_ = std::move(next);
  }
  // |owned| is |group|; its |next| was taken, so only it is freed.
}

}  // namespace base::sequence_manager::internal
