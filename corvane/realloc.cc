// Reallocation: in place when the slot already fits or a direct map can
// grow or shrink inside its reservation, else by moving.
#include <cstring>

#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "corvane/thread_cache.h"

namespace corvane {

namespace {

uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}

// A resize in place is a deallocation and an allocation in the thread's
// figures.
void CountInPlaceResize(CorvaneRoot* root, size_t old_usable,
                        size_t new_usable) {
  if (!root->thread_cache_on) return;
  ThreadCache* cache =
      ThreadCache::Current(static_cast<size_t>(root->thread_cache_index));
  if (!cache) return;
  ++cache->stats.thread_dealloc_count;
  cache->stats.thread_dealloc_bytes += old_usable;
  ++cache->stats.thread_alloc_count;
  cache->stats.thread_alloc_bytes += new_usable;
}

bool TryReallocInPlaceForNormalBuckets(CorvaneRoot* root, SlotSpanRecord* span,
                                       size_t new_size) {
  // The usable size a request of |new_size| would get, read without the
  // lock: a bucketed size gets its class's slot (whose size never changes),
  // a larger one a direct map, never the size of a bucketed slot.
  const size_t raw = new_size + root->extras + (new_size == 0);
  if (raw > kMaxBucketedSize) return false;
  const size_t usable =
      root->buckets[root->BucketIndexForRawSize(raw)].slot_size - root->extras;
  if (usable + root->extras != span->bucket->slot_size) return false;
  size_t old_usable = span->bucket->slot_size - root->extras;
  if (StoresRawSize(span)) {
    old_usable = RawSizeOf(span) - root->extras;
    *reinterpret_cast<uint64_t*>(span + 1) =
        new_size + root->extras + (new_size == 0);
  }
  CountInPlaceResize(root, old_usable, usable);
  return true;
}

}  // namespace

bool CorvaneRoot::TryReallocInPlaceForDirectMap(SlotSpanRecord* span,
                                                size_t new_size) {
  const size_t raw = new_size + extras + (new_size == 0);
  SizeBucket* bucket = span->bucket;
  auto* record = reinterpret_cast<DirectMapRecord*>(
      reinterpret_cast<uintptr_t>(bucket) +
      RoundUp(sizeof(SizeBucket), kMetadataRecordSize));
  const size_t current = record->reservation_size;
  const size_t needed = RoundUp(raw + 2 * kPartitionPageSize, kSuperPageSize);
  if (current < needed) return false;
  // A much smaller block moves rather than keep a large reservation.
  if ((needed / kSuperPageSize) * 2560 < (current / kSystemPageSize) * 4) {
    return false;
  }
  const size_t d = RoundUp(raw, kSystemPageSize);
  if (d <= kMaxBucketedSize) return false;
  const size_t e = bucket->slot_size;
  const uintptr_t slot = SpanStart(span);
  if (d < e) {
    CountSyscall();
    DecommitSystemPages(slot + d, e - d);
    committed_bytes.fetch_sub(e - d, std::memory_order_relaxed);
  } else if (d > e) {
    if (current - record->padding - 2 * kPartitionPageSize < d) return false;
    CountSyscall();
    if (!TryRecommitSystemPages(slot + e, d - e, kPageReadWrite)) {
      DecommitEmptySlotSpans(0);
      SetSystemPagesAccess(slot + e, d - e, kPageReadWrite);
    }
    AddCommitted(d - e);
  }
  SubtractAllocatedLocked(e);
  CountInPlaceResize(this, RawSizeOf(span) - extras, raw - extras);
  *reinterpret_cast<uint64_t*>(span + 1) = raw;
  bucket->slot_size = static_cast<uint32_t>(d);
  bucket->reciprocal = ((uint64_t{1} << 42) - 1) / d + 1;
  AddAllocatedLocked(d);
  return true;
}

void* CorvaneRoot::ReallocInternal(void* block, size_t new_size, bool checked) {
  if (!block) return checked ? Alloc(new_size) : TryAlloc(new_size);
  if (new_size == 0) {
    FreeWithRootLookup(block);
    return nullptr;
  }
  if (new_size > kMaxDirectMapped) {
    if (!checked) return nullptr;
    ReportSizeOutOfMemory(new_size);
  }
  const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
  if (!IsInRegularOrBrpPool(slot)) ImmediateCrash();
  SlotSpanRecord* span = SpanFromAddress(slot, GetPoolOfAddress(slot));
  if (!span->bucket) ImmediateCrash();
  CorvaneRoot* owner = HeaderOf(span)->root;
  if (!owner->IsRootIntact(span)) ImmediateCrash();
  // The span's bucket, its raw size and its slot's size class do not change
  // while the caller owns the slot, so a bucketed slot is tested without
  // the lock; a direct map's in-place resize changes the root's pages and
  // figures under it. A direct map's bucket is its own, not one of the
  // root's (whose pages word holds counts that change under the lock).
  const bool bucketed =
      owner->BucketIndexOf(span->bucket) < kSentinelBucketIndex;
  const size_t old_usable =
      StoresRawSize(span) ? RawSizeOf(span) : span->bucket->slot_size;
  bool kept;
  if (bucketed) {
    kept = TryReallocInPlaceForNormalBuckets(owner, span, new_size);
  } else {
    owner->lock.Lock();
    kept = owner->TryReallocInPlaceForDirectMap(span, new_size);
    owner->lock.Unlock();
  }
  if (kept) return block;
  void* moved = checked ? Alloc(new_size) : TryAlloc(new_size);
  if (!moved) {
    if (checked) ReportSizeOutOfMemory(new_size);
    return nullptr;
  }
  const size_t old_bytes = old_usable - owner->extras;
  memcpy(moved, block, new_size < old_bytes ? new_size : old_bytes);
  FreeWithRootLookup(block);
  return moved;
}

void* CorvaneRoot::Realloc(void* block, size_t new_size) {
  return ReallocInternal(block, new_size, true);
}

void* CorvaneRoot::TryRealloc(void* block, size_t new_size) {
  return ReallocInternal(block, new_size, false);
}

}  // namespace corvane
