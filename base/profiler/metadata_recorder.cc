/*
 * Writers add, update and deactivate items under the write lock, while readers copy them through a
 * provider without that lock. The read lock only keeps reclaiming, which moves slots, from running
 * during a read. Slots fill in order, and item_slots_used_ is stored with release only after a
 * slot is written, so a reader that loads it with acquire sees complete slots. Removed items stay
 * in place as inactive until every slot is used; the next Set that needs a slot then compacts the
 * active ones to the front.
 */
#include "base/profiler/metadata_recorder.h"

namespace base {

MetadataRecorder::MetadataProvider::MetadataProvider(MetadataRecorder* recorder,
                                                     PlatformThreadId thread_id)
    : recorder_(recorder), thread_id_(thread_id) {
  // The lock is held until destruction, so reclaiming cannot move slots during a whole sample.
  recorder_->read_lock_.Acquire();
}

MetadataRecorder::MetadataProvider::~MetadataProvider() {
  recorder_->read_lock_.Release();
}

size_t MetadataRecorder::MetadataProvider::GetItems(ItemArray* items) const {
  const size_t used =
      recorder_->item_slots_used_.load(std::memory_order_acquire);
  size_t count = 0;
  for (size_t i = 0; i < used; ++i) {
    const Slot& slot = recorder_->items_[i];
    if (!slot.active.load(std::memory_order_acquire)) continue;
    // Items tied to another thread are skipped, while items with no thread apply to every sampled
    // thread.
    if (slot.thread_id.has_value() && *slot.thread_id != thread_id_) continue;
    (*items)[count++] =
        Item(slot.name_hash.load(std::memory_order_relaxed), slot.key,
             slot.thread_id, slot.value.load(std::memory_order_relaxed));
  }
  return count;
}

MetadataRecorder::MetadataRecorder() = default;
MetadataRecorder::~MetadataRecorder() = default;

MetadataRecorder* MetadataRecorder::Get() {
  // The recorder is made once and never deleted, so the pointer stays usable for the life of the
  // process.
  static MetadataRecorder* const recorder = new MetadataRecorder();
  return recorder;
}

void MetadataRecorder::Set(uint64_t name_hash, std::optional<int64_t> key,
                           std::optional<PlatformThreadId> thread_id,
                           int64_t value) {
  AutoLock lock(write_lock_);
  size_t used = item_slots_used_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = items_[i];
    if (slot.name_hash.load(std::memory_order_relaxed) == name_hash &&
        slot.key == key && slot.thread_id == thread_id) {
      slot.value.store(value, std::memory_order_relaxed);
      // Reusing a removed slot makes it active again, so it no longer counts as inactive.
      if (!slot.active.exchange(true, std::memory_order_release))
        --inactive_item_count_;
      return;
    }
  }
  used = TryReclaimInactiveSlots(used);
  // Every slot is still used after reclaiming, or reclaiming was skipped because a reader held the
  // lock, so the item is dropped.
  if (used == kMaxMetadataCount) return;
  Slot& slot = items_[used];
  slot.name_hash.store(name_hash, std::memory_order_relaxed);
  slot.key = key;
  slot.thread_id = thread_id;
  slot.value.store(value, std::memory_order_relaxed);
  // All fields are written before active and the count are published with release, so a reader
  // never sees a half-written slot.
  slot.active.store(true, std::memory_order_release);
  item_slots_used_.store(used + 1, std::memory_order_release);
}

void MetadataRecorder::Remove(uint64_t name_hash, std::optional<int64_t> key,
                              std::optional<PlatformThreadId> thread_id) {
  AutoLock lock(write_lock_);
  const size_t used = item_slots_used_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = items_[i];
    if (slot.name_hash.load(std::memory_order_relaxed) == name_hash &&
        slot.key == key && slot.thread_id == thread_id) {
      // Removal only marks the slot inactive, and the slot keeps its place until reclaimed.
      // Removing the same item twice counts it once.
      if (slot.active.exchange(false, std::memory_order_release))
        ++inactive_item_count_;
      return;
    }
  }
}

size_t MetadataRecorder::TryReclaimInactiveSlots(size_t item_slots_used) {
  // Reclaiming happens only when every slot is used and some are inactive; otherwise new items
  // keep filling slots in order.
  if (inactive_item_count_ == 0 || item_slots_used < kMaxMetadataCount)
    return item_slots_used;
  // A sample in progress reads the slots without a lock; moving them under
  // it would mix items.
  if (!read_lock_.Try()) return item_slots_used;
  size_t kept = 0;
  for (size_t i = 0; i < item_slots_used; ++i) {
    Slot& slot = items_[i];
    if (!slot.active.load(std::memory_order_relaxed)) continue;
    // Active slots move down in their order. For example, with 50 used and slots 3 and 7 inactive,
    // 48 are kept and the next new item goes to index 48.
    if (kept != i) {
      Slot& target = items_[kept];
      target.name_hash.store(slot.name_hash.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
      target.key = slot.key;
      target.thread_id = slot.thread_id;
      target.value.store(slot.value.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
      target.active.store(true, std::memory_order_relaxed);
    }
    ++kept;
  }
  // Slots past the kept ones are marked inactive, so they cannot show stale copies.
  for (size_t i = kept; i < item_slots_used; ++i)
    items_[i].active.store(false, std::memory_order_relaxed);
  inactive_item_count_ = 0;
  item_slots_used_.store(kept, std::memory_order_release);
  read_lock_.Release();
  return kept;
}

}  // namespace base
