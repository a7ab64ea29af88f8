/*
 * Keeps per-slot reference counts for objects in the reference-count pool and checks pointers
 * against the usable bounds of their slot. FindSlot turns an object address into its slot start,
 * slot size, span record and owning root. Acquire and Release then move the count kept by that
 * root in steps of 2. When Release drops the last reference of a freed slot, the slot either goes
 * to a quarantine branch or is freed through the root. IsRangeOutsideSlot and
 * CheckPointerWithinSlot compute the same usable end: slot start, plus the raw size (where the
 * span keeps one) or else the slot size, minus the root's extras.
 */
#include "corvane/slot_ref_count.h"

#include "corvane/address_pools.h"
#include "corvane/out_of_memory.h"
#include "corvane/root.h"
#include "corvane/thread_cache.h"

namespace corvane {

// Returns false for a zero length, for an address in no pool, and for an address whose offset
// entry is not in use, so only ranges inside managed slots are ever reported. For example, with
// slot_start 0x1000, size 64 and extras 16, usable_end is 0x1030, and start 0x1020 with length
// 0x20 ends at 0x1040 and returns true.
bool IsRangeOutsideSlot(const void* address, size_t length) {
  if (length == 0) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // A wrapping range is a caller's bug wherever it starts.
  if (start + length < start) ImmediateCrash();
  const PoolHandle pool = GetPoolOfAddress(start);
  if (pool == kNoPool) return false;
  if (OffsetEntry(pool, start) == kOffsetTableNotInUse) return false;
  uintptr_t slot_start;
  size_t slot_size;
  GetSlotStartAndSize(start, pool, &slot_start, &slot_size);
  // The span record of the slot says whether it keeps its raw size.
  const SlotSpanRecord* span = SpanFromAddress(slot_start, pool);
  const CorvaneRoot* root = HeaderOf(span)->root;
  const size_t size = StoresRawSize(span) ? RawSizeOf(span) : slot_size;
  const uintptr_t usable_end = slot_start + size - root->extras;
  return start + length > usable_end || start + length < slot_start;
}

namespace {

struct SlotOf {
  uintptr_t start;
  size_t size;
  SlotSpanRecord* span;
  CorvaneRoot* root;
};

SlotOf FindSlot(const void* object) {
  SlotOf slot;
  GetSlotStartAndSize(reinterpret_cast<uintptr_t>(object), kBrpPool,
                      &slot.start, &slot.size);
  slot.span = SpanFromAddress(slot.start, kBrpPool);
  slot.root = HeaderOf(slot.span)->root;
  return slot;
}

}  // namespace

// Steps of 2 leave bit 0 of the count untouched. The checks run on the value from before the add,
// so the crash follows an add that would pass the ceiling or one on a dead slot.
void SlotRefCount::Acquire(const void* object) {
  if (!IsInRefCountPool(object)) ImmediateCrash();
  const SlotOf slot = FindSlot(object);
  const uint32_t old = slot.root->RefCountOf(slot.start, slot.size)
                           ->fetch_add(2, std::memory_order_relaxed);
  // At the ceiling, or a slot that is neither allocated nor referenced.
  if ((old & kRefCountReferences) == 0x3FFFFFFE ||
      (old & (kRefCountAllocated | kRefCountReferences)) == 0) {
    ImmediateCrash();
  }
}

void SlotRefCount::Release(const void* object) {
  if (!IsInRefCountPool(object)) ImmediateCrash();
  const SlotOf slot = FindSlot(object);
  CorvaneRoot* root = slot.root;
  std::atomic<uint32_t>* count = root->RefCountOf(slot.start, slot.size);
  const uint32_t old = count->fetch_sub(2, std::memory_order_acq_rel);
  // Only the last reference of a freed slot frees it.
  if ((old & ~kRefCountToQuarantine) != 2) return;
  root->brp_quarantined_bytes.fetch_sub(slot.size, std::memory_order_relaxed);
  root->brp_quarantined_count.fetch_sub(1, std::memory_order_relaxed);
  const size_t index = root->BucketIndexOf(slot.span->bucket);
  // The fetch_and clears the flag and reports whether it was set. A set flag sends the slot to the
  // current thread cache's quarantine branch when the root uses thread caches, or else to the
  // root's global branch; otherwise the root frees the slot.
  if (count->fetch_and(~kRefCountToQuarantine, std::memory_order_acq_rel) &
      kRefCountToQuarantine) {
    ThreadCache* cache = root->thread_cache_on
                             ? ThreadCache::Current(static_cast<size_t>(
                                   root->thread_cache_index))
                             : nullptr;
    SchedulerLoopQuarantineBranch& branch =
        cache ? cache->quarantine : root->global_quarantine;
    branch.Quarantine(slot.start, slot.span, index, slot.size);
    return;
  }
  root->FreeAfterRefCount(slot.start, slot.span);
}

// The end is inclusive, so a pointer one past the usable bytes passes. Bases outside the
// reference-count pool are not checked at all.
void CheckPointerWithinSlot(const void* base, const void* moved) {
  if (!IsInRefCountPool(base)) return;
  const SlotOf slot = FindSlot(base);
  const size_t size =
      StoresRawSize(slot.span) ? RawSizeOf(slot.span) : slot.size;
  const uintptr_t end = slot.start + size - slot.root->extras;
  const uintptr_t target = reinterpret_cast<uintptr_t>(moved);
  if (target < slot.start || target > end) ImmediateCrash();
}

void CheckRawPtrTargetAlive(const void*) {}

}  // namespace corvane
