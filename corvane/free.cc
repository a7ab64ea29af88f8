// The free path: encoded free lists, spans that were full or become empty,
// the ring of recently emptied spans and the release of direct maps.
#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "corvane/thread_cache.h"

namespace corvane {

namespace {

uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}

size_t CommittedBytesOf(const SlotSpanRecord* span) {
  const SizeBucket* bucket = span->bucket;
  const size_t provisioned = bucket->SlotsPerSpan() - span->unprovisioned();
  return RoundUp(provisioned * bucket->slot_size, kSystemPageSize);
}

// The root of a block, through the header of its super page.
[[gnu::always_inline]] inline CorvaneRoot* RootOf(uintptr_t block,
                                                  SlotSpanRecord** span) {
  PoolHandle pool;
  if (IsInRegularOrBrpPool(block)) [[likely]] {
    // The two pools lie side by side, the regular one first: the block's
    // pool follows from the one bit, without a second comparison.
    static_assert(kBrpPool == kRegularPool + 1);
    pool = static_cast<PoolHandle>(kRegularPool + ((block / kPoolSize) & 1));
  } else if ((block & g_pools.configurable_mask) ==
             g_pools.configurable_base) {
    pool = kConfigurablePool;
  } else {
    ImmediateCrash();
  }
  *span = SpanFromAddress(block, pool);
  if (!(*span)->bucket) ImmediateCrash();
  return HeaderOf(*span)->root;
}

}  // namespace

__attribute__((noinline)) void
ReportCorruptLink(uint64_t first, uint64_t second, size_t slot_size) {
  StackCrashRecord first_record("first", first);
  StackCrashRecord second_record("second", second);
  __asm__ volatile("" : : "r"(&first_record), "r"(&second_record) : "memory");
  ReportCorruptFreeList(slot_size);
}

__attribute__((noinline)) void ReportLinkOutsidePool(size_t slot_size) {
  StackCrashRecord record("slotsize", slot_size);
  __asm__ volatile("" : : "r"(&record) : "memory");
  ImmediateCrash();
}

void CorvaneRoot::Free(CorvaneRoot* root, void* block) {
  if (!block) return;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
  SlotSpanRecord* span;
  if (RootOf(slot, &span) != root) ImmediateCrash();
  root->FreeNoHooks(slot, span);
}

namespace {

// The push of a freed slot onto its span, inline into the free that every
// slot without a thread cache takes. True when the span was full or is
// now empty: the caller owes it a FreeSlowPath.
[[gnu::always_inline]] inline bool PushOntoSpanLocked(uintptr_t slot,
                                                      SlotSpanRecord* span) {
  if (slot == span->free_list_head) ImmediateCrash();
  EncodeFreeSlotLink(slot, span->free_list_head);
  span->free_list_head = slot;
  span->flags &= ~1u;
  const uint32_t allocated = span->allocated();
  if (allocated == 0) ReportDoubleFreeOrCorruption(slot, span);
  span->set_allocated(allocated - 1);
  return span->marked_full() || allocated == 1;
}

[[gnu::always_inline]] inline void
ReturnToSpanLockedInline(CorvaneRoot* root, uintptr_t slot,
                         SlotSpanRecord* span) TSA_REQUIRES(root->lock) {
  if (PushOntoSpanLocked(slot, span)) root->FreeSlowPath(span);
}

// The rest of a free under the lock, for the rare turns of the path below:
// out of line, so that the common turn calls nothing but the lock's own
// release at its end and needs no frame.
[[gnu::noinline]] void ReturnToSpanLockedAndUnlock(CorvaneRoot* root,
                                                   uintptr_t slot,
                                                   SlotSpanRecord* span)
    TSA_RELEASE(root->lock) {
  root->SubtractAllocatedLocked(span->bucket->slot_size);
  ReturnToSpanLockedInline(root, slot, span);
  root->lock.Unlock();
}

[[gnu::noinline]] void ReturnToSpanAfterLockWait(CorvaneRoot* root,
                                                 uintptr_t slot,
                                                 SlotSpanRecord* span) {
  root->lock.LockSlow();
  ReturnToSpanLockedAndUnlock(root, slot, span);
}

[[gnu::noinline]] void FreeSlowPathAndUnlock(CorvaneRoot* root,
                                             SlotSpanRecord* span)
    TSA_RELEASE(root->lock) {
  root->FreeSlowPath(span);
  root->lock.Unlock();
}

// The free of a root that zeroes freed slots (but for those of one-slot
// spans and direct maps, which their decommit clears).
[[gnu::noinline]] void ZeroAndReturnToSpan(CorvaneRoot* root, uintptr_t slot,
                                           SlotSpanRecord* span) {
  const SizeBucket* bucket = span->bucket;
  if (bucket->pages_per_span() != 0 && bucket->SlotsPerSpan() >= 2) {
    __builtin_memset(reinterpret_cast<void*>(slot), 0,
                     bucket->slot_size - root->extras);
  }
  root->lock.Lock();
  ReturnToSpanLockedAndUnlock(root, slot, span);
}

// The free of a slot that no thread cache takes; inline into the entry
// points that every free takes.
[[gnu::always_inline]] inline void
ReturnToSpanInline(CorvaneRoot* root, uintptr_t slot, SlotSpanRecord* span) {
  if (root->zero_on_free) [[unlikely]] {
    return ZeroAndReturnToSpan(root, slot, span);
  }
  if (!root->lock.TryLock()) [[unlikely]] {
    return ReturnToSpanAfterLockWait(root, slot, span);
  }
  root->SubtractAllocatedLocked(span->bucket->slot_size);
  if (PushOntoSpanLocked(slot, span)) [[unlikely]] {
    return FreeSlowPathAndUnlock(root, span);
  }
  root->lock.Unlock();
}

}  // namespace

namespace {

// The free into the calling thread's cache, for a root that runs one, or
// into the span when the cache does not take the slot. Out of line, so
// that the free of a root without a cache keeps no more of a frame than
// its own path needs.
[[gnu::noinline]] void FreeToCacheOrSpan(CorvaneRoot* root, uintptr_t slot,
                                         SlotSpanRecord* span) {
  if (ThreadCache* cache = ThreadCache::ForRoot(root)) [[likely]] {
    const size_t index = span->bucket_index;
    size_t slot_size;
    size_t usable;
    if (index <= ThreadCache::LargestCachedIndex()) [[likely]] {
      // The cache keeps its buckets' slot sizes, and no slot it takes
      // stores a raw size: the root's bucket is not read.
      slot_size = cache->buckets[index].slot_size;
      usable = slot_size - root->extras;
    } else {
      slot_size = span->bucket->slot_size;
      usable =
          (StoresRawSize(span) ? RawSizeOf(span) : slot_size) - root->extras;
    }
    if (cache->PutInCache(slot, index, slot_size, usable)) return;
  }
  ReturnToSpanInline(root, slot, span);
}

// The free path from the reference count on; inline into the entry points
// that every free takes.
[[gnu::always_inline]] inline void
FreeAfterRefCountInline(CorvaneRoot* root, uintptr_t slot,
                        SlotSpanRecord* span) {
  if (root->thread_cache_on) {
    FreeToCacheOrSpan(root, slot, span);
    return;
  }
  ReturnToSpanInline(root, slot, span);
}

// The free of a root with checked pointers: the reference count first.
[[gnu::noinline]] void FreeCounted(CorvaneRoot* root, uintptr_t slot,
                                   SlotSpanRecord* span) {
  if (!root->FreeWithRefCount(slot, span)) return;
  FreeAfterRefCountInline(root, slot, span);
}

[[gnu::always_inline]] inline void
FreeNoHooksInline(CorvaneRoot* root, uintptr_t slot, SlotSpanRecord* span) {
  if (root->brp_on) [[unlikely]] return FreeCounted(root, slot, span);
  FreeAfterRefCountInline(root, slot, span);
}

}  // namespace

void CorvaneRoot::FreeNoHooks(uintptr_t slot, SlotSpanRecord* span) {
  FreeNoHooksInline(this, slot, span);
}

bool CorvaneRoot::FreeWithRefCount(uintptr_t slot, SlotSpanRecord* span) {
  const size_t slot_size = span->bucket->slot_size;
  std::atomic<uint32_t>* count = RefCountOf(slot, slot_size);
  if ((count->load(std::memory_order_relaxed) & 0x7FFFFFFF) != 1) {
    // References remain (or the word is bad): whoever still points here
    // meets the marker, never a new object.
    const size_t size = StoresRawSize(span) ? RawSizeOf(span) : slot_size;
    __builtin_memset(reinterpret_cast<void*>(slot), 0xEF, size - extras);
  }
  const uint32_t old = count->fetch_and(~1u, std::memory_order_acq_rel);
  if (!(old & 1)) {
    lock.Lock();
    ReportDoubleFreeOrCorruption(slot, span);
  }
  if (old & 0x7FFFFFFE) {
    brp_quarantined_bytes.fetch_add(slot_size, std::memory_order_relaxed);
    brp_quarantined_count.fetch_add(1, std::memory_order_relaxed);
    cumulative_brp_quarantined_bytes.fetch_add(slot_size,
                                               std::memory_order_relaxed);
    cumulative_brp_quarantined_count.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void CorvaneRoot::FreeAfterRefCount(uintptr_t slot, SlotSpanRecord* span) {
  FreeAfterRefCountInline(this, slot, span);
}

void CorvaneRoot::ReturnToSpan(uintptr_t slot, SlotSpanRecord* span) {
  ReturnToSpanInline(this, slot, span);
}

void CorvaneRoot::ReturnToSpanLocked(uintptr_t slot, SlotSpanRecord* span) {
  ReturnToSpanLockedInline(this, slot, span);
}

void CorvaneRoot::ReturnChainToSpanLocked(const uintptr_t* slots, size_t count,
                                          SlotSpanRecord* span) {
  const uint32_t allocated = span->allocated();
  if (slots[0] == span->free_list_head || allocated < count) {
    // A bad free: the pushes one by one stop where it shows.
    for (size_t i = 0; i < count; ++i) ReturnToSpanLocked(slots[i], span);
    return;
  }
  EncodeFreeSlotLink(slots[count - 1], span->free_list_head);
  span->free_list_head = slots[0];
  span->flags &= ~1u;
  span->set_allocated(allocated - static_cast<uint32_t>(count));
  // One call does what the pushes' calls would: take a full span back and
  // file it once it is empty.
  if (span->marked_full() || allocated == count) FreeSlowPath(span);
}

void CorvaneRoot::FreeSlowPath(SlotSpanRecord* span) {
  SizeBucket* bucket = span->bucket;
  if (span->marked_full()) {
    span->set_marked_full(false);
    span->next =
        bucket->active_head == &g_sentinel_span ? nullptr : bucket->active_head;
    bucket->active_head = span;
    if (bucket->full_spans() == 0) ImmediateCrash();
    bucket->pages -= 256;
  }
  if (span->allocated() != 0) return;

  if (bucket->pages_per_span() == 0) {
    // A direct map goes back to its pool whole.
    const uintptr_t metadata_page = reinterpret_cast<uintptr_t>(HeaderOf(span));
    const uintptr_t reservation = metadata_page - metadata_offset;
    auto* record = reinterpret_cast<DirectMapRecord*>(
        reinterpret_cast<uintptr_t>(bucket) +
        RoundUp(sizeof(SizeBucket), kMetadataRecordSize));
    if (record->previous) {
      record->previous->next = record->next;
    } else {
      direct_map_list = record->next;
    }
    if (record->next) record->next->previous = record->previous;
    const size_t reservation_size = record->reservation_size;
    committed_bytes.fetch_sub(bucket->slot_size, std::memory_order_relaxed);
    direct_map_bytes.fetch_sub(reservation_size, std::memory_order_relaxed);
    lock.Unlock();
    CountSyscall();
    for (size_t i = 0; i < reservation_size / kSuperPageSize; ++i) {
      OffsetEntry(pool, reservation + i * kSuperPageSize) =
          kOffsetTableNotInUse;
    }
    if (metadata_offset >= kSuperPageSize) {
      DecommitSystemPages(metadata_page, kSystemPageSize);
    }
    AddressPoolManager::Release(pool, reservation, reservation_size);
    lock.Lock();
    return;
  }

  if (bucket->active_head == span) SetNewActiveSlotSpan(bucket);
  if (StoresRawSize(span)) *reinterpret_cast<uint64_t*>(span + 1) = 0;
  empty_span_bytes.fetch_add(CommittedBytesOf(span), std::memory_order_relaxed);
  --HeaderOf(span)->non_empty_spans;
  if (!span->in_ring()) {
    SlotSpanRecord* evicted = empty_ring[empty_ring_index];
    if (evicted) {
      evicted->flags &= ~2u;
      if (evicted->allocated() == 0 && evicted->free_list_head) {
        DecommitSpanIfEmpty(evicted);
      }
      empty_ring[empty_ring_index] = nullptr;
    }
    empty_ring[empty_ring_index] = span;
    span->flags = static_cast<uint16_t>((span->flags & ~(0x3FFu << 2)) |
                                        (empty_ring_index << 2) | 2);
    empty_ring_index = static_cast<uint16_t>(empty_ring_index + 1);
    if (empty_ring_index == empty_ring_size) empty_ring_index = 0;
  }
  const uint64_t committed = committed_bytes.load(std::memory_order_relaxed);
  const uint64_t empty = empty_span_bytes.load(std::memory_order_relaxed);
  if (empty > (committed >> decommit_shift)) {
    const uint64_t limit = committed >> decommit_shift;
    DecommitEmptySlotSpans(limit < empty / 2 ? limit : empty / 2);
  }
}

void CorvaneRoot::DecommitSpanIfEmpty(SlotSpanRecord* span) {
  span->flags &= ~2u;
  if (span->allocated() == 0 && span->free_list_head) {
    const size_t bytes = CommittedBytesOf(span);
    empty_span_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    CountSyscall();
    DecommitSystemPages(SpanStart(span), bytes);
    committed_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    span->free_list_head = 0;
    span->flags &= ~1u;
    span->set_unprovisioned(0);
  }
  empty_ring[span->ring_index()] = nullptr;
}

void CorvaneRoot::DecommitEmptySlotSpans(size_t limit) {
  // A pass over the whole ring from the current index meets its non-empty
  // slots in this order; spans are only ever stored below the size in use,
  // so the slots above it are null and the pass skips them.
  const size_t size = empty_ring_size;
  size_t index = empty_ring_index;
  for (size_t step = 0; step < size; ++step) {
    if (empty_span_bytes.load(std::memory_order_relaxed) <= limit) return;
    if (SlotSpanRecord* span = empty_ring[index]) DecommitSpanIfEmpty(span);
    index = index + 1 == size ? 0 : index + 1;
  }
}

void ReportDoubleFreeOrCorruption(uintptr_t block, SlotSpanRecord* span) {
  // The caller holds the root lock. Walk the span's free list for the
  // block, with the link checks.
  const SizeBucket* bucket = span->bucket;
  CorvaneRoot* root = HeaderOf(span)->root;
  if (root->thread_cache_on) {
    ThreadCache* cache =
        ThreadCache::Current(static_cast<size_t>(root->thread_cache_index));
    const size_t index = root->BucketIndexOf(bucket);
    if (cache && index < kThreadCacheBucketCount) {
      size_t position = 0;
      for (uintptr_t entry = cache->buckets[index].head; entry;
           entry = ThreadCache::DecodeLink(cache, entry, bucket->slot_size)) {
        ++position;
        if (entry == block) ReportEntryPosition(position);
      }
    }
  }
  if (bucket->SlotsPerSpan() != span->allocated() + span->unprovisioned()) {
    size_t position = 0;
    uintptr_t entry = span->free_list_head;
    // The block itself was just pushed at the head.
    if (entry == block) entry = DecodeFreeSlotLink(entry, bucket->slot_size);
    while (entry) {
      ++position;
      if (entry == block) ReportEntryPosition(position);
      entry = DecodeFreeSlotLink(entry, bucket->slot_size);
    }
  }
  ImmediateCrash();
}

void FreeWithRootLookup(void* block) {
  if (!block) return;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
  SlotSpanRecord* span;
  CorvaneRoot* root = RootOf(slot, &span);
  FreeNoHooksInline(root, slot, span);
}

void FreeWithSize(void* block, size_t size) {
  if (!block) return;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
  SlotSpanRecord* span;
  CorvaneRoot* root = RootOf(slot, &span);
  const size_t raw = size + root->extras + (size == 0);
  if (raw <= kMaxBucketedSize) {
    const size_t index = root->BucketIndexForRawSize(raw);
    if (&root->buckets[index] != span->bucket ||
        root->buckets[index].slot_size != span->bucket->slot_size) {
      ImmediateCrash();
    }
  }
  root->FreeNoHooks(slot, span);
}

void FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment) {
  if (!block) return;
  if (alignment > 16 && alignment <= kPartitionPageSize &&
      (alignment & (alignment - 1)) == 0) {
    const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
    SlotSpanRecord* span;
    CorvaneRoot* root = RootOf(slot, &span);
    const size_t raw = size + root->extras + (size == 0);
    size_t request = alignment;
    if (raw >= alignment) {
      request = size_t{1} << (64 - __builtin_clzll(raw - 1));
    }
    const size_t adjusted = request - root->extras;
    if (adjusted < size) ImmediateCrash();
    root->aligned_alloc_wasted_bytes.fetch_add(request - size,
                                               std::memory_order_relaxed);
    size = adjusted;
  }
  FreeWithSize(block, size);
}

size_t GetUsableSize(const void* block) {
  if (!block) return 0;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
  SlotSpanRecord* span;
  CorvaneRoot* root = RootOf(slot, &span);
  const size_t size =
      StoresRawSize(span) ? RawSizeOf(span) : span->bucket->slot_size;
  return size - root->extras;
}

}  // namespace corvane
