// The thread cache: a per-thread, lock-free store of freed small slots for
// up to four roots (each with its own index 0-3). Frees of small slots go
// into the calling thread's cache instead of their span; allocations take
// from it first and refill it in batches under one root-lock acquisition.
// Only roots whose options turn the cache on use it.
#ifndef CORVANE_THREAD_CACHE_H_
#define CORVANE_THREAD_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "corvane/out_of_memory.h"
#include "corvane/quarantine.h"
#include "corvane/root.h"

namespace corvane {

struct CorvaneRoot;

inline constexpr size_t kThreadCacheBucketCount = 72;
inline constexpr size_t kThreadCacheIndexCount = 4;
inline constexpr uint16_t kDefaultLargestCachedIndex = 23;  // 512 bytes.
// Written over the start of a cached slot, up to its first 64-byte line end.
inline constexpr uint64_t kThreadCachePoison = 0xBADBAD00BADBAD00;

struct ThreadCacheStats {
  uint64_t alloc_count;
  uint64_t alloc_hits;
  uint64_t alloc_misses;
  uint64_t alloc_miss_empty;
  uint64_t alloc_miss_too_large;
  uint64_t cache_fill_count;
  uint64_t cache_fill_hits;
  uint64_t cache_fill_misses;
  uint64_t batch_fill_count;
  // The thread's own allocation figures (usable bytes).
  uint64_t thread_alloc_count;
  uint64_t thread_alloc_bytes;
  uint64_t thread_dealloc_count;
  uint64_t thread_dealloc_bytes;
};

// Sums of the thread caches' figures, for the statistics dump.
struct ThreadCacheTotals {
  ThreadCacheStats stats;
  uint64_t cached_bytes;
  uint64_t metadata_overhead;
};

class ThreadCache {
 public:
  struct Bucket {
    uintptr_t head;
    uint8_t count;
    uint8_t limit;
    uint16_t slot_size;
  };

  // At root initialisation with the cache on: claims the root's index
  // (once per process) and sets the per-bucket limits from its buckets.
  static void Register(CorvaneRoot* root);
  // Makes the thread-local slot and its thread-exit destructor once.
  static void EnsureTlsSlot();

  // The calling thread's cache for |root|, created when missing and the
  // root's creation lock is free; null when the thread has torn its caches
  // down or creation is busy.
  static inline ThreadCache* ForRoot(CorvaneRoot* root);
  // The calling thread's cache of index |index| if it exists (never the
  // torn-down marker).
  static ThreadCache* Current(size_t index);

  // Takes a slot from the cache for bucket |index|, refilling it when empty;
  // 0 when the root could not give one without reserving memory.
  inline uintptr_t Take(size_t index);
  // Offers a freed slot; true when the cache kept it. Counts the
  // deallocation either way.
  inline bool PutInCache(uintptr_t slot, size_t bucket_index, size_t slot_size,
                         size_t usable);
  void FillBucket(size_t index);
  void ClearBucket(Bucket& bucket, size_t keep);
  void PurgeAll();
  void FreeListToRoot(uintptr_t list, size_t slot_size);
  // The next entry of a cache list, with the cache's link checks.
  static inline uintptr_t DecodeLink(const ThreadCache* cache, uintptr_t entry,
                                     size_t slot_size);

  // Purges every cache of the calling thread (worker threads before they
  // wait).
  static void PurgeCurrentThread();
  // Sums the figures of the calling thread's cache of |index|, or of every
  // live cache when |current_thread_only| is false.
  static void AccumulateStats(bool current_thread_only, size_t index,
                              ThreadCacheTotals* out);

  // The thread-exit destructor of a thread's cache block.
  static void TearDown(void* block);
  // The process-exit callback: the cache is off in every registered root.
  static void SwitchOffEverywhere();

  // For tests: the limit of a bucket index and the largest cached index.
  static uint8_t LimitForTesting(size_t index);
  static inline size_t LargestCachedIndex();

  uint32_t cached_bytes = 0;
  uint8_t should_purge = 0;
  uintptr_t pool_base = 0;
  uintptr_t pool_mask = 0;
  ThreadCacheStats stats = {};
  Bucket buckets[kThreadCacheBucketCount] = {};
  CorvaneRoot* root = nullptr;
  uint32_t thread_id = 0;
  ThreadCache* next = nullptr;
  ThreadCache* previous = nullptr;
  SchedulerLoopQuarantineBranch quarantine;

 private:
  friend struct ThreadCacheBlock;
  friend ThreadCache* GetCurrentThreadCache();
  static ThreadCache* Create(CorvaneRoot* root, size_t index);
  static ThreadCache* ForRootSlow(CorvaneRoot* root, size_t index);
  void Construct(CorvaneRoot* root);
  inline uintptr_t Pop(Bucket& bucket);
  inline void Push(Bucket& bucket, uintptr_t slot);
};

// Each thread's caches, by root index: null before the first use, 1 once
// the thread has torn them down.
extern constinit thread_local ThreadCache*
    t_thread_caches[kThreadCacheIndexCount];
inline constexpr uintptr_t kThreadCacheTornDown = 1;
// The largest bucket index the caches hold.
extern constinit uint16_t g_largest_cached_index;

size_t ThreadCache::LargestCachedIndex() { return g_largest_cached_index; }

[[noreturn]] void ReportCorruptCacheLink(uint64_t first, uint64_t second,
                                         size_t slot_size);

// The paths every cached allocation and free take, inline.
ThreadCache* ThreadCache::ForRoot(CorvaneRoot* root) {
  const size_t index = static_cast<size_t>(root->thread_cache_index);
  ThreadCache* cache = t_thread_caches[index];
  if (reinterpret_cast<uintptr_t>(cache) > kThreadCacheTornDown) [[likely]] {
    return cache;
  }
  if (cache) return nullptr;
  return ForRootSlow(root, index);
}

uintptr_t ThreadCache::DecodeLink(const ThreadCache* cache, uintptr_t entry,
                                  size_t slot_size) {
  const auto* words = reinterpret_cast<const uint64_t*>(entry);
  const uint64_t word0 = words[0];
  const uint64_t word1 = words[1];
  if (word0 == 0) {
    if (word1 != ~uint64_t{0}) [[unlikely]] {
      ReportCorruptCacheLink(word0, word1, slot_size);
    }
    return 0;
  }
  const uint64_t swapped = __builtin_bswap64(word0);
  if (swapped & cache->pool_mask) [[unlikely]] {
    ReportCorruptFreeList(slot_size);
  }
  const uintptr_t next = cache->pool_base | swapped;
  // A cache list runs across super pages, so only the page-0 and shadow
  // checks apply.
  if (((next >> 14) & 127) == 0 || (word0 ^ word1) != ~uint64_t{0})
      [[unlikely]] {
    ReportCorruptCacheLink(word0, word1, slot_size);
  }
  return next;
}

void ThreadCache::Push(Bucket& bucket, uintptr_t slot) {
  // The same slot twice at the head is a double free.
  if (slot == bucket.head) ImmediateCrash();
  auto* words = reinterpret_cast<uint64_t*>(slot);
  const uint64_t encoded =
      bucket.head ? __builtin_bswap64(bucket.head & ~pool_mask) : 0;
  words[0] = encoded;
  words[1] = ~encoded;
  bucket.head = slot;
  ++bucket.count;
}

uintptr_t ThreadCache::Pop(Bucket& bucket) {
  const uintptr_t slot = bucket.head;
  bucket.head = DecodeLink(this, slot, bucket.slot_size);
  // The next pop of this bucket reads the new head's link.
  __builtin_prefetch(reinterpret_cast<const void*>(bucket.head));
  --bucket.count;
  cached_bytes -= bucket.slot_size;
  auto* words = reinterpret_cast<uint64_t*>(slot);
  words[0] = 0;
  words[1] = 0;
  return slot;
}

uintptr_t ThreadCache::Take(size_t index) {
  Bucket& bucket = buckets[index];
  if (bucket.head) [[likely]] {
    ++stats.alloc_hits;
  } else {
    ++stats.alloc_miss_empty;
    ++stats.alloc_misses;
    FillBucket(index);
    if (!bucket.head) return 0;
  }
  return Pop(bucket);
}

// Writes the poison over the start of a slot, up to the end of its first
// 64-byte line (at most the slot). Slots are 16-byte aligned and a
// multiple of 16 long, so that is one to four 16-byte pieces. The pieces
// past the end go to a scratch buffer instead: stores whose place depends
// on the slot's offset in its line cost no mispredicted branch, where a
// loop of as many rounds as that offset gives did.
inline void PoisonCachedSlot(uintptr_t slot, size_t slot_size) {
  uintptr_t end = (slot & ~uintptr_t{63}) + 64;
  if (end > slot + slot_size) end = slot + slot_size;
  alignas(16) uint64_t scratch[2];
  const auto sink = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t pieces[4] = {slot, slot + 16 < end ? slot + 16 : sink,
                               slot + 32 < end ? slot + 32 : sink,
                               slot + 48 < end ? slot + 48 : sink};
  for (uintptr_t piece : pieces) {
    auto* words = reinterpret_cast<uint64_t*>(piece);
    words[0] = kThreadCachePoison;
    words[1] = kThreadCachePoison;
  }
  __asm__ volatile("" : : "r"(scratch) : "memory");
}

// Every free of a small slot takes this path, so it is inline.
bool ThreadCache::PutInCache(uintptr_t slot, size_t bucket_index,
                             size_t slot_size, size_t usable) {
  bool taken = false;
  if (slot_size <= kMaxBucketedSize) ++stats.cache_fill_count;
  if (bucket_index <= g_largest_cached_index) [[likely]] {
    if (bucket_index >= kThreadCacheBucketCount) ImmediateCrash();
    Bucket& bucket = buckets[bucket_index];
    PoisonCachedSlot(slot, slot_size);
    Push(bucket, slot);
    cached_bytes += static_cast<uint32_t>(slot_size);
    ++stats.cache_fill_hits;
    if (bucket.count > bucket.limit) [[unlikely]] {
      ClearBucket(bucket, bucket.limit / 2);
    }
    if (should_purge) [[unlikely]]
      PurgeAll();
    taken = true;
  } else {
    ++stats.cache_fill_misses;
  }
  ++stats.thread_dealloc_count;
  stats.thread_dealloc_bytes += usable;
  return taken;
}

// The cache of the root registered at index 0 for the calling thread,
// created when missing; null when no such root or its cache is off.
ThreadCache* GetCurrentThreadCache();
// Whether the root registered at index 0 has its thread cache on.
bool IsThreadCacheEnabled();

}  // namespace corvane

#endif  // CORVANE_THREAD_CACHE_H_
