// A root: one independent partition of the heap, with its size classes
// (buckets), the slot spans that serve them inside 2 MiB super pages of one
// address-space pool, its lock and counters. The program builds three roots
// (main, "leaked", internal) with the same default options: no thread
// cache, no checked pointers, no quarantine, no zero-on-free.
#ifndef CORVANE_ROOT_H_
#define CORVANE_ROOT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/address_pools.h"
#include "corvane/out_of_memory.h"
#include "corvane/quarantine.h"
#include "corvane/spinning_mutex.h"
#include "win32/thread_annotations.h"

namespace corvane {

inline constexpr size_t kPartitionPageSize = 16384;
inline constexpr size_t kPartitionPagesPerSuperPage = 128;
inline constexpr size_t kMetadataRecordSize = 32;
inline constexpr size_t kNumBuckets = 112;
inline constexpr size_t kSentinelBucketIndex = 111;
inline constexpr size_t kMaxBucketedSize = 983040;  // 0xF0000
inline constexpr size_t kMaxDirectMapped = 0x7FE00000;
inline constexpr size_t kMaxSlotsPerSpan = 1024;
inline constexpr size_t kEmptySpanRingCapacity = 1024;
inline constexpr uint16_t kEmptySpanRingSizeInUse = 16;
inline constexpr uint8_t kNoBucketIndex = 0xFF;

// Slow-path flags.
inline constexpr unsigned kReturnNull = 0x1;
inline constexpr unsigned kZeroFill = 0x2;
inline constexpr unsigned kNoHooks = 0x10;
inline constexpr unsigned kFastPathOnly = 0x20;
inline constexpr unsigned kAlignedAlloc = 0x80;

struct SizeBucket;
class PartitionStatsDumper;

// The record of a partition page (32 bytes). For the first page of a span
// it is the span's record; later pages of the span use only the offset byte
// (and the second page's first word holds the raw size of a one-slot span).
struct SlotSpanRecord {
  uintptr_t free_list_head;
  SlotSpanRecord* next;
  SizeBucket* bucket;
  // Bits 0-14 allocated slots, 15-29 unprovisioned slots, 30 marked full,
  // 31 stores the raw size.
  uint32_t counts;
  // Bit 0 free list in address order, 1 in the empty-span ring, 2-11 ring
  // index.
  uint16_t flags;
  // Bits 0-5 distance back to the span's first page, 6 valid, 7 skipped.
  uint8_t page_offset;
  // The index of the span's bucket among its root's (kNoBucketIndex for a
  // direct map's own bucket), so that a free finds its thread-cache bucket
  // without reading the root's bucket.
  uint8_t bucket_index;

  uint32_t allocated() const { return counts & 0x7FFF; }
  uint32_t unprovisioned() const { return (counts >> 15) & 0x7FFF; }
  bool marked_full() const { return counts & (1u << 30); }
  bool stores_raw_size() const { return counts & (1u << 31); }
  void set_allocated(uint32_t n) { counts = (counts & ~0x7FFFu) | n; }
  void set_unprovisioned(uint32_t n) {
    counts = (counts & ~(0x7FFFu << 15)) | (n << 15);
  }
  void set_marked_full(bool full) {
    counts = full ? counts | (1u << 30) : counts & ~(1u << 30);
  }
  bool in_ring() const { return flags & 2; }
  uint16_t ring_index() const { return (flags >> 2) & 0x3FF; }
};
static_assert(sizeof(SlotSpanRecord) == kMetadataRecordSize);

// Record 0 of a metadata page.
struct SuperPageHeader {
  struct CorvaneRoot* root;
  SuperPageHeader* next;
  uint16_t super_page_count;
  uint16_t non_empty_spans;
};
static_assert(sizeof(SuperPageHeader) <= kMetadataRecordSize);

struct SizeBucket {
  SlotSpanRecord* active_head;
  SlotSpanRecord* empty_head;
  SlotSpanRecord* decommitted_head;
  uint32_t slot_size;
  // Bits 0-7 system pages per span (0: the sentinel or a direct map's own
  // bucket), 8-31 full spans.
  uint32_t pages;
  uint64_t reciprocal;
  uint8_t stores_raw_size;

  uint32_t pages_per_span() const { return pages & 0xFF; }
  uint32_t full_spans() const { return pages >> 8; }
  uint32_t SlotsPerSpan() const;
};

struct DirectMapRecord {
  DirectMapRecord* next;
  DirectMapRecord* previous;
  SizeBucket* bucket;
  size_t reservation_size;
  size_t padding;
};

struct CorvaneOptions {
  uint8_t thread_cache = 0;
  uint64_t thread_cache_index = ~uint64_t{0};
  uint8_t brp = 0;
  uint8_t configurable_pool = 0;
  uint32_t extra_in_slot_bytes = 0;
  SchedulerLoopQuarantineConfig global_quarantine;
  SchedulerLoopQuarantineConfig thread_quarantine;
  SchedulerLoopQuarantineConfig second_global_quarantine;
  uint8_t zero_on_free = 0;
};

struct CorvaneRoot {
  explicit CorvaneRoot(const CorvaneOptions& options);
  CorvaneRoot(const CorvaneRoot&) = delete;
  CorvaneRoot& operator=(const CorvaneRoot&) = delete;

  void Init(const CorvaneOptions& options);

  // Allocation (the checked forms never return null: out of memory ends the
  // process).
  void* Alloc(size_t size);
  void* TryAlloc(size_t size);
  void* AllocZeroed(size_t size);
  void* TryAllocZeroed(size_t size);
  void* AlignedAlloc(size_t alignment, size_t size);
  void* TryAlignedAlloc(size_t alignment, size_t size);
  void* Realloc(void* block, size_t new_size);
  void* TryRealloc(void* block, size_t new_size);
  // Frees a block of this root.
  static void Free(CorvaneRoot* root, void* block);

  size_t UsableSizeForRequest(size_t size) const;

  // The root's statistics for a memory dump (see corvane/stats.h).
  void DumpStats(std::string_view partition_name, bool light_dump,
                 bool with_discardable, PartitionStatsDumper* dumper);

  // Walks every span of every super page and every bucket list under the
  // lock; returns null when all counts, lists and links agree, else a text
  // naming the first disagreement. For tests.
  const char* CheckConsistency();

  // The bucket index of a raw size under this root's distribution.
  inline size_t BucketIndexForRawSize(size_t raw) const;

  // Internal operations, shared between the allocator's files.
  void* AllocInternal(size_t size, unsigned flags, size_t alignment);
  // AllocInternal from the taken lock on, for |bucket| and the raw size;
  // |cache| (null: none) gets the thread's figures.
  // Lets go of the lock before it returns.
  void* AllocLocked(SizeBucket* bucket, size_t raw, unsigned flags,
                    size_t alignment, ThreadCache* cache) TSA_RELEASE(lock);
  // AllocInternal for a root without a thread cache and no alignment: the
  // pop from the active span, when the lock is free and the span has a
  // free slot, calls nothing before it unlocks, so that it needs no frame;
  // anything else goes on in AllocLocked.
  void* AllocWithoutCache(size_t size, unsigned flags);
  void* FinishAlloc(uintptr_t slot, size_t slot_size, size_t usable,
                    unsigned flags, bool zeroed);
  uintptr_t SlowPathAlloc(SizeBucket* bucket, unsigned flags, size_t raw,
                          size_t slot_span_alignment, SlotSpanRecord** span,
                          bool* zeroed) TSA_REQUIRES(lock);
  SlotSpanRecord* DirectMapAlloc(unsigned flags, size_t raw,
                                 size_t slot_span_alignment) TSA_REQUIRES(lock);
  void FreeNoHooks(uintptr_t slot, SlotSpanRecord* span);
  // The reference-count step of a free with checked pointers: false when
  // references keep the slot.
  bool FreeWithRefCount(uintptr_t slot, SlotSpanRecord* span);
  // The free of a slot that no thread cache takes: zero-on-free, the
  // allocated bytes and the push onto its span under the root lock.
  void ReturnToSpan(uintptr_t slot, SlotSpanRecord* span);
  // The free from the thread-cache step on (the reference count is done):
  // into the calling thread's cache when it takes the slot, else into the
  // span.
  void FreeAfterRefCount(uintptr_t slot, SlotSpanRecord* span);
  // Pushes a slot whose bytes are already subtracted from the allocated
  // bytes onto its span. The root lock is held.
  void ReturnToSpanLocked(uintptr_t slot, SlotSpanRecord* span)
      TSA_REQUIRES(lock);
  // Pushes |count| slots of one span that are already chained in that
  // order by free-list links: as |count| pushes of ReturnToSpanLocked, but
  // only the last slot's link is written. The root lock is held.
  void ReturnChainToSpanLocked(const uintptr_t* slots, size_t count,
                               SlotSpanRecord* span) TSA_REQUIRES(lock);
  // The index of one of the root's own buckets; kNumBuckets for a direct
  // map's private bucket.
  size_t BucketIndexOf(const SizeBucket* bucket) const {
    return bucket >= buckets && bucket < buckets + kNumBuckets
               ? static_cast<size_t>(bucket - buckets)
               : kNumBuckets;
  }
  // The reference-count word of a slot of a root with checked pointers.
  std::atomic<uint32_t>* RefCountOf(uintptr_t slot, size_t slot_size) const;
  void FreeSlowPath(SlotSpanRecord* span) TSA_REQUIRES(lock);
  void DecommitEmptySlotSpans(size_t limit) TSA_REQUIRES(lock);
  void DecommitSpanIfEmpty(SlotSpanRecord* span) TSA_REQUIRES(lock);
  inline bool IsRootIntact(const SlotSpanRecord* span) const;
  void* ReallocInternal(void* block, size_t new_size, bool checked);
  bool TryReallocInPlaceForDirectMap(SlotSpanRecord* span, size_t new_size)
      TSA_REQUIRES(lock);
  void AddCommitted(size_t bytes);
  // The allocated bytes change only under the root lock, so these update
  // the counter and its peak with plain loads and stores: readers without
  // the lock still see whole values, and every allocation and free saves
  // a locked instruction.
  void AddAllocatedLocked(size_t bytes) TSA_REQUIRES(lock) {
    const uint64_t now =
        allocated_bytes.load(std::memory_order_relaxed) + bytes;
    allocated_bytes.store(now, std::memory_order_relaxed);
    if (now > peak_allocated_bytes.load(std::memory_order_relaxed)) {
      peak_allocated_bytes.store(now, std::memory_order_relaxed);
    }
  }
  void SubtractAllocatedLocked(size_t bytes) TSA_REQUIRES(lock) {
    allocated_bytes.store(
        allocated_bytes.load(std::memory_order_relaxed) - bytes,
        std::memory_order_relaxed);
  }
  void CountSyscall() { syscall_count.fetch_add(1, std::memory_order_relaxed); }
  uintptr_t SpanStart(const SlotSpanRecord* span) const;
  [[noreturn]] void ReportOutOfMemory(size_t size);

  uint8_t bucket_distribution = 0;
  uint8_t thread_cache_on = 0;
  uint64_t thread_cache_index = ~uint64_t{0};
  uint8_t brp_on = 0;
  PoolHandle pool = kNoPool;
  uintptr_t pool_base = ~uintptr_t{0};
  uintptr_t pool_base_mask = ~uintptr_t{0};
  SuperPageOffsetTable* offset_table = nullptr;
  uint8_t zero_on_free = 0;
  uint32_t extras = 0;
  uintptr_t metadata_offset = 0;
  // The lock has a cache line of its own: threads that wait on it read it
  // over and over, and neither the fields every call reads nor the buckets
  // that the holder changes should move with it.
  alignas(64) SpinningMutex lock;
  // A bucket's lists and counts change under the lock; its slot size is set
  // once and read without it.
  alignas(64) SizeBucket buckets[kNumBuckets] = {};
  uint8_t initialised = 0;
  std::atomic<uint64_t> committed_bytes{0};
  std::atomic<uint64_t> peak_committed_bytes{0};
  std::atomic<uint64_t> reserved_super_page_bytes{0};
  std::atomic<uint64_t> direct_map_bytes{0};
  std::atomic<uint64_t> allocated_bytes{0};
  std::atomic<uint64_t> peak_allocated_bytes{0};
  std::atomic<uint64_t> syscall_count{0};
  std::atomic<uint64_t> syscall_total_time_ns{0};
  std::atomic<uint64_t> empty_span_bytes{0};
  uint8_t decommit_shift = 3;
  // The super pages, the direct maps and the empty-span ring change only
  // under the lock.
  uintptr_t next_super_page TSA_GUARDED_BY(lock) = 0;
  uintptr_t next_partition_page TSA_GUARDED_BY(lock) = 0;
  uintptr_t usable_partition_pages_end TSA_GUARDED_BY(lock) = 0;
  SuperPageHeader* first_extent TSA_GUARDED_BY(lock) = nullptr;
  SuperPageHeader* last_extent TSA_GUARDED_BY(lock) = nullptr;
  DirectMapRecord* direct_map_list TSA_GUARDED_BY(lock) = nullptr;
  SlotSpanRecord* empty_ring[kEmptySpanRingCapacity] TSA_GUARDED_BY(lock) =
      {};
  uint16_t empty_ring_index TSA_GUARDED_BY(lock) = 0;
  uint16_t empty_ring_size TSA_GUARDED_BY(lock) = kEmptySpanRingSizeInUse;
  uintptr_t inverted_self = 0;
  SpinningMutex thread_cache_creation_lock;
  SchedulerLoopQuarantineConfig thread_quarantine_config;
  QuarantineStats quarantine_stats;
  SchedulerLoopQuarantineBranch global_quarantine;
  SchedulerLoopQuarantineBranch second_global_quarantine;
  std::atomic<uint64_t> brp_quarantined_bytes{0};
  std::atomic<uint64_t> brp_quarantined_count{0};
  std::atomic<uint64_t> cumulative_brp_quarantined_bytes{0};
  std::atomic<uint64_t> cumulative_brp_quarantined_count{0};
  std::atomic<uint64_t> intended_leak_bytes{0};
  std::atomic<uint64_t> aligned_alloc_wasted_bytes{0};
};

// The sentinel span: all zero, never serves.
extern constinit SlotSpanRecord g_sentinel_span;

// Geometry helpers.
size_t BucketSlotSize(size_t index);
uint32_t ComputeSlotSpanSize(size_t slot_size);
void InitBucket(SizeBucket* bucket, size_t slot_size);
bool SetNewActiveSlotSpan(SizeBucket* bucket);

// The span record of any address in a pool's normal super page, or of a
// direct map's slot start.
// Every allocation and free goes through these, so they are inline.
inline SlotSpanRecord* SpanFromAddress(uintptr_t address, PoolHandle pool) {
  const uintptr_t metadata_page =
      (address & ~(kSuperPageSize - 1)) + g_pools.metadata_offset[pool];
  auto* record = reinterpret_cast<SlotSpanRecord*>(
      metadata_page + ((address >> 14) & (kPartitionPagesPerSuperPage - 1)) *
                          kMetadataRecordSize);
  return record - (record->page_offset & 0x3F);
}
inline SuperPageHeader* HeaderOf(const void* record) {
  return reinterpret_cast<SuperPageHeader*>(
      reinterpret_cast<uintptr_t>(record) & ~uintptr_t{4095});
}
inline bool CorvaneRoot::IsRootIntact(const SlotSpanRecord* span) const {
  return (reinterpret_cast<uintptr_t>(HeaderOf(span)->root) ^ inverted_self) ==
         ~uintptr_t{0};
}
// Whether the span keeps its slot's raw size: the bucket's constant flag,
// readable without the lock (the span's own bit shares a word with counts
// that change under it).
inline bool StoresRawSize(const SlotSpanRecord* span) {
  return span->bucket->stores_raw_size;
}
inline size_t RawSizeOf(const SlotSpanRecord* span) {
  return *reinterpret_cast<const uint64_t*>(span + 1);
}

// Every allocation maps its size to a bucket, so this is inline.
inline size_t CorvaneRoot::BucketIndexForRawSize(size_t raw) const {
  size_t index;
  if (raw <= 256) {
    index = raw == 0 ? 0 : (raw - 1) / 16;
  } else {
    const size_t order = 64 - __builtin_clzll(raw);
    const size_t m = (raw >> (order - 4)) & 7;
    const size_t t = (raw & ((size_t{1} << (order - 4)) - 1)) != 0;
    index = 8 * order - 57 + m + t;
    if (index > kSentinelBucketIndex) index = kSentinelBucketIndex;
  }
  if (bucket_distribution == 0) {
    if (raw >= 256 && index < 110 && index % 2 == 0) ++index;
  } else if (bucket_distribution != 1) {
    ImmediateCrash();
  }
  return index;
}

// Free-list links: the next entry's offset in its pool, byte-swapped, then
// its complement as a shadow; 0 and all ones end the list.
inline void EncodeFreeSlotLink(uintptr_t entry, uintptr_t next) {
  auto* words = reinterpret_cast<uint64_t*>(entry);
  const uint64_t encoded = next ? __builtin_bswap64(next & ~kPoolBaseMask) : 0;
  words[0] = encoded;
  words[1] = ~encoded;
}

// The reports of a bad link, kept out of line so that the checks cost a
// compare each.
[[noreturn]] void ReportCorruptLink(uint64_t first, uint64_t second,
                                    size_t slot_size);
[[noreturn]] void ReportLinkOutsidePool(size_t slot_size);

inline uintptr_t DecodeFreeSlotLink(uintptr_t entry, size_t slot_size) {
  uintptr_t base;
  uintptr_t mask;
  const uintptr_t rounded = entry & kPoolBaseMask;
  if (rounded == g_pools.regular_base || rounded == g_pools.brp_base)
      [[likely]] {
    base = rounded;
    mask = kPoolBaseMask;
  } else if ((entry & g_pools.configurable_mask) == g_pools.configurable_base) {
    base = g_pools.configurable_base;
    mask = g_pools.configurable_mask;
  } else {
    ImmediateCrash();
  }
  const auto* words = reinterpret_cast<const uint64_t*>(entry);
  const uint64_t word0 = words[0];
  const uint64_t word1 = words[1];
  if (word0 == 0) {
    if (word1 != ~uint64_t{0}) [[unlikely]] {
      ReportCorruptLink(word0, word1, slot_size);
    }
    return 0;
  }
  const uint64_t swapped = __builtin_bswap64(word0);
  if (swapped & mask) [[unlikely]] {
    ReportLinkOutsidePool(slot_size);
  }
  const uintptr_t next = base | swapped;
  if (((next >> 14) & 127) == 0 ||
      (next & ~(kSuperPageSize - 1)) != (entry & ~(kSuperPageSize - 1)) ||
      (word0 ^ word1) != ~uint64_t{0}) [[unlikely]] {
    ReportCorruptLink(word0, word1, slot_size);
  }
  return next;
}

// Takes the head of |span|'s free list, which must not be empty, with the
// checks of its link, counts it allocated and clears the link's two words.
// The root lock is held.
[[gnu::always_inline]] inline uintptr_t PopFreeSlotLocked(SlotSpanRecord* span,
                                                         size_t slot_size) {
  const uintptr_t slot = span->free_list_head;
  span->free_list_head = DecodeFreeSlotLink(slot, slot_size);
  span->set_allocated(span->allocated() + 1);
  reinterpret_cast<uint64_t*>(slot)[0] = 0;
  reinterpret_cast<uint64_t*>(slot)[1] = 0;
  return slot;
}

// Frees through the root found from the block's super page.
void FreeWithRootLookup(void* block);
void FreeWithSize(void* block, size_t size);
void FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment);
// The usable size of a block; 0 for null.
size_t GetUsableSize(const void* block);

[[noreturn]] void ReportDoubleFreeOrCorruption(uintptr_t block,
                                               SlotSpanRecord* span);

// The program's roots.
CorvaneRoot* CreateAllocatorRoot();
CorvaneRoot* GetAllocatorRoot();
CorvaneRoot* GetLeakedAllocatorRoot();
CorvaneRoot* GetInternalAllocatorRoot();
CorvaneRoot* GetOriginalAllocatorRoot(const void* argument);
extern std::atomic<CorvaneRoot*> g_allocator_root;

}  // namespace corvane

#endif  // CORVANE_ROOT_H_
