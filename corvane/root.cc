// The root: construction, the program's three roots, allocation and the
// consistency walk that tests use.
#include "corvane/root.h"

#include <cstring>
#include <new>

#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/thread_cache.h"

namespace corvane {

// Null until CreateAllocatorRoot places the main root in static storage; read with acquire so a
// reader sees the fully built root.
std::atomic<CorvaneRoot*> g_allocator_root{nullptr};

namespace {

// |unit| must be a power of two for the mask to work; e.g. RoundUp(5000, 4096) is 8192.
uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}

// compare_exchange_weak reloads |old| on failure, so the loop ends once the peak is already at
// least |value| or the store succeeds; the peak never decreases.
void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t old = peak.load(std::memory_order_relaxed);
  while (old < value &&
         !peak.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
  }
}

// Static storage for the roots, so that making one never allocates.
alignas(
    CorvaneRoot) constinit unsigned char g_main_storage[sizeof(CorvaneRoot)];
// Spin flag: 1 while a thread builds the main root, so only one thread runs the constructor.
constinit std::atomic<uint8_t> g_main_creating{0};

// Separate functions, so that a crash report tells a failed reservation
// from a failed commit.
[[noreturn]] __attribute__((noinline)) void
ReportRootOutOfMemory(CorvaneRoot* root, size_t size) {
  // The four records sit on the stack so that the figures at the moment of failure appear in a
  // crash dump.
  StackCrashRecord va_size(
      "va_size",
      root->reserved_super_page_bytes.load(std::memory_order_relaxed) +
          root->direct_map_bytes.load(std::memory_order_relaxed));
  StackCrashRecord alloc("alloc",
                         root->allocated_bytes.load(std::memory_order_relaxed));
  StackCrashRecord commit(
      "commit", root->committed_bytes.load(std::memory_order_relaxed));
  StackCrashRecord size_record("size", size);
  // The empty asm takes the records' addresses as inputs with a memory clobber, which keeps the
  // compiler from discarding records nothing else reads.
  __asm__ volatile(""
                   :
                   : "r"(&va_size), "r"(&alloc), "r"(&commit), "r"(&size_record)
                   : "memory");
  OnAllocatorOutOfMemory(size);
}

}  // namespace

// The quarantine branches are constructed before Init, because Init configures them.
CorvaneRoot::CorvaneRoot(const CorvaneOptions& options) {
  quarantine_stats.root = this;
  global_quarantine.Construct(SchedulerLoopQuarantineBranch::Kind::kGlobal,
                              this, nullptr);
  second_global_quarantine.Construct(
      SchedulerLoopQuarantineBranch::Kind::kSecondGlobal, this, nullptr);
  Init(options);
}

// Idempotent: a second call on an initialised root returns without changes, under the root's lock.
void CorvaneRoot::Init(const CorvaneOptions& options) {
  ScopedGuard guard(lock);
  if (initialised) return;
  InitAddressPools();
  // The configurable pool is used only when its base has been set; asking for it together with
  // BRP, or on a root that already has a pool, stops the process.
  if (options.configurable_pool && g_pools.configurable_base != ~uintptr_t{0}) {
    if (options.brp || pool != kNoPool) ImmediateCrash();
    pool = kConfigurablePool;
  }
  zero_on_free = options.zero_on_free == 1;
  // The global branches take their own lock, never under the root's.
  lock.Unlock();
  global_quarantine.Configure(&quarantine_stats, options.global_quarantine);
  second_global_quarantine.Configure(&quarantine_stats,
                                     options.second_global_quarantine);
  lock.Lock();
  thread_quarantine_config = options.thread_quarantine;
  extras = 0;
  brp_on = options.brp == 1;
  if (brp_on) {
    // Four bytes hold the slot's reference count, plus any requested in-slot bytes; BRP roots must
    // not have picked a pool yet and always use the BRP pool.
    extras = 4 + options.extra_in_slot_bytes;
    if (pool != kNoPool) ImmediateCrash();
    pool = kBrpPool;
  } else if (pool == kNoPool) {
    pool = kRegularPool;
  } else if (pool > kConfigurablePool) {
    ImmediateCrash();
  }
  pool_base = PoolBase(pool);
  pool_base_mask =
      pool == kConfigurablePool ? g_pools.configurable_mask : kPoolBaseMask;
  offset_table = &OffsetTable(pool);
  SizeBucket& sentinel = buckets[kSentinelBucketIndex];
  // The sentinel bucket is zeroed except for its active list head, which points at the shared
  // sentinel span rather than staying null.
  memset(&sentinel, 0, sizeof(sentinel));
  sentinel.active_head = &g_sentinel_span;
  inverted_self = ~reinterpret_cast<uintptr_t>(this);
  for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
    InitBucket(&buckets[i], BucketSlotSize(i));
  }
  metadata_offset = g_pools.metadata_offset[pool];
  // The thread-local slot is made by the first root that runs a cache: the
  // platform's slot allocates, which the main root, being made by the
  // first allocation of the process, cannot wait for.
  thread_cache_on = options.thread_cache == 1;
  thread_cache_index = options.thread_cache_index;
  if (thread_cache_on) {
    // An index outside the per-thread cache table stops the process before the root registers.
    if (thread_cache_index >= kThreadCacheIndexCount) ImmediateCrash();
    ThreadCache::Register(this);
  }
  initialised = 1;
}

std::atomic<uint32_t>* CorvaneRoot::RefCountOf(uintptr_t slot,
                                               size_t slot_size) const {
  uintptr_t word;
  // A slot not starting on a system page keeps its count in its last four bytes, e.g. a 64-byte
  // slot's count is at slot + 60; that word lies in the extras, outside the usable bytes.
  if (slot & (kSystemPageSize - 1)) {
    word = slot + slot_size - 4;
  } else {
    // A slot on a page boundary keeps its count in the super page's table,
    // so that the count never shares the page a free purges.
    const uintptr_t super_page = slot & ~(kSuperPageSize - 1);
    // Entries are 8 bytes apart, starting two system pages into the super page and indexed by slot
    // >> 12 modulo the system pages per super page.
    word = super_page + 2 * kSystemPageSize +
           8 * ((slot >> 12) % (kSuperPageSize / kSystemPageSize));
  }
  return reinterpret_cast<std::atomic<uint32_t>*>(word);
}

void CorvaneRoot::AddCommitted(size_t bytes) {
  // fetch_add returns the old value, so |bytes| is added again to get the new total for the peak.
  const uint64_t now =
      committed_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  RaisePeak(peak_committed_bytes, now);
}

void CorvaneRoot::ReportOutOfMemory(size_t size) {
  ReportRootOutOfMemory(this, size);
}

void* CorvaneRoot::AllocInternal(size_t size, unsigned flags,
                                 size_t alignment) {
  // A zero-byte request still needs one byte; with extras 4, size 0 gives raw 5. A raw below size
  // means the addition wrapped.
  const size_t raw = size + extras + (size == 0);
  if (raw < size) ImmediateCrash();
  const size_t index = BucketIndexForRawSize(raw);
  if (index >= kNumBuckets) ImmediateCrash();
  SizeBucket* bucket = &buckets[index];
  ThreadCache* cache = nullptr;
  // Only alignments up to a partition page try the cache; alloc_count counts every such attempt,
  // hits and misses alike.
  if (thread_cache_on && alignment <= kPartitionPageSize &&
      (cache = ThreadCache::ForRoot(this))) {
    ++cache->stats.alloc_count;
    if (index <= ThreadCache::LargestCachedIndex()) {
      const uintptr_t slot = cache->Take(index);
      // An empty cache bucket falls through to the locked path, which still adds to the cache's
      // thread_alloc figures.
      if (slot) {
        const size_t slot_size = cache->buckets[index].slot_size;
        const size_t usable = slot_size - extras;
        ++cache->stats.thread_alloc_count;
        cache->stats.thread_alloc_bytes += usable;
        return FinishAlloc(slot, slot_size, usable, flags, false);
      }
    } else {
      ++cache->stats.alloc_miss_too_large;
      ++cache->stats.alloc_misses;
    }
  }
  // AllocLocked releases the lock on every return.
  lock.Lock();
  return AllocLocked(bucket, raw, flags, alignment, cache);
}

// Precondition: the root's lock is held. A free slot on the bucket's active span is popped
// directly; anything else, including any alignment above a partition page, goes to SlowPathAlloc
// with an alignment of at least a partition page.
void* CorvaneRoot::AllocLocked(SizeBucket* bucket, size_t raw, unsigned flags,
                               size_t alignment, ThreadCache* cache) {
  bool zeroed = false;
  uintptr_t slot;
  size_t slot_size;
  size_t usable;
  SlotSpanRecord* span = bucket->active_head;
  if (alignment <= kPartitionPageSize && span && span->free_list_head) {
    if (!IsRootIntact(span)) ImmediateCrash();
    slot_size = bucket->slot_size;
    slot = PopFreeSlotLocked(span, slot_size);
    usable = slot_size - extras;
  } else {
    slot = SlowPathAlloc(bucket, flags, raw,
                         alignment < kPartitionPageSize ? kPartitionPageSize
                                                        : alignment,
                         &span, &zeroed);
    // A failed slow path returns null only after unlocking.
    if (!slot) {
      lock.Unlock();
      return nullptr;
    }
    if (!IsRootIntact(span)) ImmediateCrash();
    slot_size = span->bucket->slot_size;
    // A span that stores its raw size reports the requested bytes as usable, not the whole slot.
    usable = (span->stores_raw_size() ? raw : slot_size) - extras;
  }
  AddAllocatedLocked(slot_size);
  lock.Unlock();
  if (cache) {
    ++cache->stats.thread_alloc_count;
    cache->stats.thread_alloc_bytes += usable;
  }
  // FinishAlloc is needed only to set a BRP count or zero memory; otherwise the slot is returned
  // as is.
  if (!brp_on && !(flags & kZeroFill)) return reinterpret_cast<void*>(slot);
  return FinishAlloc(slot, slot_size, usable, flags, zeroed);
}

namespace {

// The wait for a root's lock that a try did not get, out of line so that
// the path that gets it at once keeps no frame.
[[gnu::noinline]] void* AllocAfterLockWait(CorvaneRoot* root,
                                           SizeBucket* bucket, size_t raw,
                                           unsigned flags) {
  // LockSlow waits for the lock, then the general locked path runs with no alignment and no cache
  // figures.
  root->lock.LockSlow();
  return root->AllocLocked(bucket, raw, flags, 0, nullptr);
}

}  // namespace

void* CorvaneRoot::AllocWithoutCache(size_t size, unsigned flags) {
  const size_t raw = size + extras + (size == 0);
  if (raw < size) ImmediateCrash();
  const size_t index = BucketIndexForRawSize(raw);
  if (index >= kNumBuckets) ImmediateCrash();
  SizeBucket* bucket = &buckets[index];
  // The try keeps the uncontended path short; waiting happens out of line.
  if (!lock.TryLock()) [[unlikely]] {
    return AllocAfterLockWait(this, bucket, raw, flags);
  }
  SlotSpanRecord* span = bucket->active_head;
  // No active span, or one with an empty free list, goes to the full locked path, which unlocks.
  if (!span || !span->free_list_head) [[unlikely]] {
    return AllocLocked(bucket, raw, flags, 0, nullptr);
  }
  if (!IsRootIntact(span)) ImmediateCrash();
  const size_t slot_size = bucket->slot_size;
  const uintptr_t slot = PopFreeSlotLocked(span, slot_size);
  AddAllocatedLocked(slot_size);
  lock.Unlock();
  if (brp_on || (flags & kZeroFill)) [[unlikely]] {
    return FinishAlloc(slot, slot_size, slot_size - extras, flags, false);
  }
  return reinterpret_cast<void*>(slot);
}

void* CorvaneRoot::FinishAlloc(uintptr_t slot, size_t slot_size, size_t usable,
                               unsigned flags, bool zeroed) {
  if (brp_on) {
    // The count starts at one reference, stored before any zeroing; the memset covers only the
    // usable bytes, so a count in the slot's tail survives it.
    RefCountOf(slot, slot_size)->store(1, std::memory_order_release);
  }
  // A slot the slow path reports as already zeroed is not cleared again.
  if ((flags & kZeroFill) && !zeroed) {
    memset(reinterpret_cast<void*>(slot), 0, usable);
  }
  return reinterpret_cast<void*>(slot);
}

namespace {

// An allocation, for a root that runs a thread cache, that the calling
// thread's cache serves at once, without the frame of the full path;
// anything else goes to AllocInternal. Out of line, so that a root without
// a cache reaches AllocInternal by a plain jump rather than through this
// function's frame.
[[gnu::noinline]] void* AllocFromCacheOrRoot(CorvaneRoot* root, size_t size,
                                             unsigned flags) {
  const size_t raw = size + root->extras + (size == 0);
  ThreadCache* cache =
      t_thread_caches[static_cast<size_t>(root->thread_cache_index)];
  // A cache pointer at or below kThreadCacheTornDown means no usable cache (none made, or torn
  // down), so the request goes to AllocInternal.
  if (raw >= size &&
      reinterpret_cast<uintptr_t>(cache) > kThreadCacheTornDown) {
    const size_t index = root->BucketIndexForRawSize(raw);
    // Take runs only after the bucket's head is checked non-zero, so it always yields a slot here.
    if (index <= ThreadCache::LargestCachedIndex() &&
        cache->buckets[index].head) [[likely]] {
      ++cache->stats.alloc_count;
      const uintptr_t slot = cache->Take(index);
      const size_t slot_size = cache->buckets[index].slot_size;
      const size_t usable = slot_size - root->extras;
      ++cache->stats.thread_alloc_count;
      cache->stats.thread_alloc_bytes += usable;
      if (!root->brp_on && !(flags & kZeroFill)) {
        return reinterpret_cast<void*>(slot);
      }
      return root->FinishAlloc(slot, slot_size, usable, flags, false);
    }
  }
  return root->AllocInternal(size, flags, 0);
}

}  // namespace

// A root without a thread cache skips the cache lookup entirely.
void* CorvaneRoot::Alloc(size_t size) {
  if (thread_cache_on) return AllocFromCacheOrRoot(this, size, kNoHooks);
  return AllocWithoutCache(size, kNoHooks);
}
void* CorvaneRoot::TryAlloc(size_t size) {
  if (thread_cache_on) {
    return AllocFromCacheOrRoot(this, size, kNoHooks | kReturnNull);
  }
  return AllocWithoutCache(size, kNoHooks | kReturnNull);
}
// Zeroed requests always take AllocInternal, which clears the usable bytes unless the slot came
// zeroed.
void* CorvaneRoot::AllocZeroed(size_t size) {
  return AllocInternal(size, kNoHooks | kZeroFill, 0);
}
void* CorvaneRoot::TryAllocZeroed(size_t size) {
  return AllocInternal(size, kNoHooks | kZeroFill | kReturnNull, 0);
}

namespace {

void* AlignedAllocImpl(CorvaneRoot* root, size_t alignment, size_t size,
                       unsigned flags) {
  // Alignment must be a non-zero power of two no larger than 1 MiB, or the process stops.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 ||
      alignment > (size_t{1} << 20)) {
    ImmediateCrash();
  }
  if (alignment <= 16) return root->AllocInternal(size, flags, 0);
  if (alignment <= kPartitionPageSize) {
    const size_t raw = size + root->extras + (size == 0);
    size_t request = alignment;
    // Up to a partition page the request is grown to a power of two of at least |alignment|; e.g.
    // alignment 64, size 100, extras 0 gives raw 100, request 128, 28 wasted bytes; size 20 gives
    // request 64.
    if (raw >= alignment) {
      request = raw <= 1 ? 1 : size_t{1} << (64 - __builtin_clzll(raw - 1));
      if (request < raw) request = 0;  // No power of two fits.
    }
    const size_t adjusted = request - root->extras;
    if (request == 0 || adjusted < size) {
      if (flags & kReturnNull) return nullptr;
      ReportSizeOutOfMemory(size);
    }
    root->aligned_alloc_wasted_bytes.fetch_add(request - size,
                                               std::memory_order_relaxed);
    // The extras are taken back off so that AllocInternal's own raw size equals the power of two.
    size = adjusted;
  }
  void* result = root->AllocInternal(
      size, flags, alignment > kPartitionPageSize ? alignment : 0);
  // Whatever path served it, a block not aligned as asked stops the process.
  if (reinterpret_cast<uintptr_t>(result) & (alignment - 1)) ImmediateCrash();
  return result;
}

}  // namespace

void* CorvaneRoot::AlignedAlloc(size_t alignment, size_t size) {
  return AlignedAllocImpl(this, alignment, size, kNoHooks | kAlignedAlloc);
}
void* CorvaneRoot::TryAlignedAlloc(size_t alignment, size_t size) {
  return AlignedAllocImpl(this, alignment, size,
                          kNoHooks | kAlignedAlloc | kReturnNull);
}

size_t CorvaneRoot::UsableSizeForRequest(size_t size) const {
  const size_t raw = size + extras + (size == 0);
  const SizeBucket& bucket = buckets[BucketIndexForRawSize(raw)];
  size_t usable;
  // A bucket with pages per span gives its slot size; one without means a direct map, whose raw
  // size is rounded up to a multiple of kSystemPageSize when it is within kMaxDirectMapped.
  if (bucket.pages_per_span() != 0) {
    usable = bucket.slot_size;
  } else {
    usable = raw <= kMaxDirectMapped ? RoundUp(raw, kSystemPageSize) : raw;
  }
  return usable - extras;
}

CorvaneRoot* CreateAllocatorRoot() {
  uint8_t expected = 0;
  // On failure compare_exchange_weak writes the current value into |expected|, so it is reset to 0
  // before retrying.
  while (!g_main_creating.compare_exchange_weak(expected, 1,
                                                std::memory_order_acquire)) {
    expected = 0;
  }
  // Checked again under the flag, since another thread may have built the root while this one
  // spun.
  if (!g_allocator_root.load(std::memory_order_relaxed)) {
    // Placement new into static storage, so building the main root never allocates.
    auto* root = new (g_main_storage) CorvaneRoot(CorvaneOptions());
    g_allocator_root.store(root, std::memory_order_release);
  }
  g_main_creating.store(0, std::memory_order_release);
  return g_allocator_root.load(std::memory_order_acquire);
}

CorvaneRoot* GetAllocatorRoot() {
  CorvaneRoot* root = g_allocator_root.load(std::memory_order_acquire);
  return root ? root : CreateAllocatorRoot();
}

// Built on first call with default options in static storage and never destroyed; a root separate
// from the main and internal roots.
CorvaneRoot* GetLeakedAllocatorRoot() {
  alignas(CorvaneRoot) static unsigned char storage[sizeof(CorvaneRoot)];
  static CorvaneRoot* root = new (storage) CorvaneRoot(CorvaneOptions());
  return root;
}

CorvaneRoot* GetInternalAllocatorRoot() {
  alignas(CorvaneRoot) static unsigned char storage[sizeof(CorvaneRoot)];
  static CorvaneRoot* root = new (storage) CorvaneRoot(CorvaneOptions());
  return root;
}

// Only a null argument is accepted, and the result is always null.
CorvaneRoot* GetOriginalAllocatorRoot(const void* argument) {
  if (argument) ImmediateCrash();
  return nullptr;
}

// Walks every super page, bucket list and direct map under the lock, recomputing allocated,
// committed and empty-span bytes, and returns a description of the first disagreement, or null
// when all agree.
const char* CorvaneRoot::CheckConsistency() {
  ScopedGuard guard(lock);
  uint64_t allocated_total = 0;
  uint64_t committed_total = 0;
  uint64_t empty_total = 0;
  for (SuperPageHeader* header = first_extent; header; header = header->next) {
    if (header->root != this) return "a super page names another root";
    auto* records = reinterpret_cast<SlotSpanRecord*>(header);
    uint32_t non_empty = 0;
    // The first and last partition page records are skipped; a record starts a span only when bit
    // 0x40 is set and its low six bits are zero.
    for (size_t i = 1; i < kPartitionPagesPerSuperPage - 1; ++i) {
      SlotSpanRecord* span = &records[i];
      if (!(span->page_offset & 0x40) || (span->page_offset & 0x3F) != 0) {
        continue;
      }
      SizeBucket* bucket = span->bucket;
      if (bucket < buckets || bucket >= buckets + kSentinelBucketIndex) {
        return "a span names no bucket of the root";
      }
      if (span->bucket_index != BucketIndexOf(bucket)) {
        return "a span's bucket index is not its bucket's";
      }
      const uint32_t slots = bucket->SlotsPerSpan();
      size_t free_count = 0;
      const uintptr_t start = SpanStart(span);
      for (uintptr_t entry = span->free_list_head; entry;
           entry = DecodeFreeSlotLink(entry, bucket->slot_size)) {
        if (entry < start ||
            entry >= start + size_t{slots} * bucket->slot_size ||
            (entry - start) % bucket->slot_size != 0) {
          return "a free-list entry lies outside its span's slots";
        }
        // A list longer than the span's slot count can only come from a cycle.
        if (++free_count > slots) return "a free list has a cycle";
      }
      const uint32_t provisioned = slots - span->unprovisioned();
      // A span with no allocated, free or unprovisioned slots is accepted as an exception to the
      // sum.
      if (span->allocated() + free_count != provisioned &&
          !(span->allocated() == 0 && free_count == 0 &&
            span->unprovisioned() == 0)) {
        return "allocated and free slots do not add up to the provisioned";
      }
      if (span->marked_full() &&
          (span->free_list_head || span->unprovisioned())) {
        return "a span marked full has free slots";
      }
      allocated_total += uint64_t{span->allocated()} * bucket->slot_size;
      // A span with any free-list entry or allocated slot counts its provisioned slots' bytes
      // rounded up to whole system pages as committed; an empty such span also counts toward
      // empty_span_bytes.
      const uint64_t bytes =
          span->free_list_head || span->allocated()
              ? RoundUp(size_t{provisioned} * bucket->slot_size,
                        kSystemPageSize)
              : 0;
      committed_total += bytes;
      if (span->allocated() == 0) {
        empty_total += bytes;
      } else {
        ++non_empty;
      }
    }
    // The header's count may exceed the spans found, but never fall short.
    if (header->non_empty_spans < non_empty) {
      return "a super page counts fewer non-empty spans than it has";
    }
  }
  for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
    SizeBucket& bucket = buckets[i];
    for (SlotSpanRecord* span = bucket.active_head;
         span && span != &g_sentinel_span; span = span->next) {
      if (span->bucket != &bucket) return "an active span of another bucket";
      if (span->marked_full()) return "a full span on the active list";
    }
    for (SlotSpanRecord* span = bucket.empty_head; span; span = span->next) {
      if (span->allocated() != 0) return "a used span on the empty list";
    }
    for (SlotSpanRecord* span = bucket.decommitted_head; span;
         span = span->next) {
      if (span->allocated() != 0 || span->free_list_head) {
        return "a committed span on the decommitted list";
      }
    }
  }
  for (DirectMapRecord* record = direct_map_list; record;
       record = record->next) {
    // A direct map's bucket slot size counts fully as both allocated and committed.
    allocated_total += record->bucket->slot_size;
    committed_total += record->bucket->slot_size;
  }
  if (allocated_total != allocated_bytes.load(std::memory_order_relaxed)) {
    return "the allocated bytes differ from the spans' slots";
  }
  if (committed_total != committed_bytes.load(std::memory_order_relaxed)) {
    return "the committed bytes differ from the spans' pages";
  }
  if (empty_total != empty_span_bytes.load(std::memory_order_relaxed)) {
    return "the empty-span bytes differ from the empty spans";
  }
  return nullptr;
}

}  // namespace corvane
