#include "corvane/thread_cache.h"

#include <atomic>
#include <new>

#include "corvane/out_of_memory.h"
#include "corvane/root.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/tls.h"

namespace corvane {

namespace {

constexpr uint64_t kCanary = 0x7468726561646361;
constexpr uintptr_t kTornDown = kThreadCacheTornDown;

struct Registry {
  SpinningMutex lock;
  ThreadCache* head = nullptr;
  std::atomic<CorvaneRoot*> roots[kThreadCacheIndexCount] = {};
  uint64_t canary = kCanary;
  bool callback_installed = false;
};
constinit Registry g_registry;
constinit uint8_t g_limits[kThreadCacheBucketCount] = {};
constinit std::atomic<win32::DWORD> g_tls_index{win32::TLS_OUT_OF_INDEXES};

void OnTlsCallback(void*, win32::DWORD reason, void*) {
  if (reason != win32::DLL_PROCESS_DETACH &&
      reason != win32::DLL_THREAD_DETACH) {
    return;
  }
  if (reason == win32::DLL_PROCESS_DETACH) ThreadCache::SwitchOffEverywhere();
  const win32::DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index == win32::TLS_OUT_OF_INDEXES) return;
  const win32::DWORD error = win32::GetLastError();
  void* block = win32::TlsGetValue(index);
  win32::SetLastError(error);
  ThreadCache::TearDown(block);
}

// A word that other threads change under a lock not held here, read once
// for a hint (a prefetch address) and never relied on: a plain load that
// the compiler neither assumes anything of nor reports as a race. A span
// record and a bucket's head lie in memory that stays committed.
template <typename T>
uintptr_t PeekWord(T* const* field) {
  uintptr_t value;
  __asm__("mov %1, %0" : "=r"(value) : "m"(*field));
  return value;
}
uintptr_t PeekWord(const uintptr_t* field) {
  uintptr_t value;
  __asm__("mov %1, %0" : "=r"(value) : "m"(*field));
  return value;
}

void AddStats(const ThreadCache& cache, ThreadCacheTotals* out) {
  const uint64_t* from = &cache.stats.alloc_count;
  uint64_t* to = &out->stats.alloc_count;
  // The nine cache counters, in their order.
  for (int i = 0; i < 9; ++i) to[i] += from[i];
  out->cached_bytes += cache.cached_bytes;
  out->metadata_overhead += sizeof(ThreadCache);
}

}  // namespace

constinit uint16_t g_largest_cached_index = kDefaultLargestCachedIndex;

// A thread-local cache pointer of 1 (or of 0) is no cache: 1 marks a thread
// whose caches are torn down and will never be made again.
constinit thread_local ThreadCache* t_thread_caches[kThreadCacheIndexCount] =
    {};

__attribute__((noinline)) void
ReportCorruptCacheLink(uint64_t first, uint64_t second, size_t slot_size) {
  StackCrashRecord first_record("first", first);
  StackCrashRecord second_record("second", second);
  __asm__ volatile("" : : "r"(&first_record), "r"(&second_record) : "memory");
  ReportCorruptFreeList(slot_size);
}

// The four caches of one thread, from the internal root.
struct ThreadCacheBlock {
  ThreadCache caches[kThreadCacheIndexCount];
};

void ThreadCache::EnsureTlsSlot() {
  if (g_tls_index.load(std::memory_order_acquire) !=
      win32::TLS_OUT_OF_INDEXES) {
    return;
  }
  ScopedGuard guard(g_registry.lock);
  if (g_tls_index.load(std::memory_order_relaxed) !=
      win32::TLS_OUT_OF_INDEXES) {
    return;
  }
  const win32::DWORD index = win32::TlsAlloc();
  if (index == win32::TLS_OUT_OF_INDEXES) ImmediateCrash();
  win32::RegisterTlsCallback(&OnTlsCallback);
  g_tls_index.store(index, std::memory_order_release);
}

void ThreadCache::Register(CorvaneRoot* root) {
  if (root->buckets[71].slot_size != 32768) ImmediateCrash();
  if (g_largest_cached_index > 110 ||
      root->buckets[g_largest_cached_index].slot_size != 512) {
    ImmediateCrash();
  }
  EnsureTlsSlot();
  const uint64_t index = root->thread_cache_index;
  if (index >= kThreadCacheIndexCount) ImmediateCrash();
  CorvaneRoot* expected = nullptr;
  if (!g_registry.roots[index].compare_exchange_strong(expected, root)) {
    ImmediateCrash();
  }
  for (size_t i = 0; i < kThreadCacheBucketCount; ++i) {
    const SizeBucket& bucket = root->buckets[i];
    uint8_t limit = 16;
    if (!bucket.active_head) {
      limit = 0;
    } else if (bucket.slot_size <= 128) {
      limit = 128;
    } else if (bucket.slot_size <= 256) {
      limit = 64;
    } else if (bucket.slot_size <= 512) {
      limit = 32;
    }
    g_limits[i] = limit;
  }
}

ThreadCache* ThreadCache::Current(size_t index) {
  ThreadCache* cache = t_thread_caches[index];
  return reinterpret_cast<uintptr_t>(cache) > kTornDown ? cache : nullptr;
}

ThreadCache* ThreadCache::ForRootSlow(CorvaneRoot* root, size_t index) {
  ThreadCache* cache;
  // A creation under way on this thread (the platform's thread-local
  // storage may allocate) leaves this request to the root.
  if (!root->thread_cache_creation_lock.TryLock()) return nullptr;
  cache = Create(root, index);
  root->thread_cache_creation_lock.Unlock();
  return cache;
}

ThreadCache* ThreadCache::Create(CorvaneRoot* root, size_t index) {
  if (g_registry.canary != kCanary) ImmediateCrash();
  if (index >= kThreadCacheIndexCount) ImmediateCrash();
  const win32::DWORD tls = g_tls_index.load(std::memory_order_acquire);
  if (tls == win32::TLS_OUT_OF_INDEXES) ImmediateCrash();
  const win32::DWORD error = win32::GetLastError();
  auto* block = static_cast<ThreadCacheBlock*>(win32::TlsGetValue(tls));
  win32::SetLastError(error);
  if (reinterpret_cast<uintptr_t>(block) == kTornDown) return nullptr;
  if (!block) {
    block = static_cast<ThreadCacheBlock*>(
        GetInternalAllocatorRoot()->AllocZeroed(sizeof(ThreadCacheBlock)));
    win32::TlsSetValue(tls, block);
    win32::SetLastError(error);
  }
  ThreadCache* cache = new (&block->caches[index]) ThreadCache;
  cache->Construct(root);
  t_thread_caches[index] = cache;
  return cache;
}

void ThreadCache::Construct(CorvaneRoot* owner) {
  cached_bytes = 0;
  should_purge = 0;
  pool_base = owner->pool_base;
  pool_mask = owner->pool_base_mask;
  root = owner;
  thread_id = win32::GetCurrentThreadId();
  quarantine.Construct(SchedulerLoopQuarantineBranch::Kind::kThreadBound, owner,
                       this);
  {
    ScopedGuard guard(g_registry.lock);
    next = g_registry.head;
    previous = nullptr;
    if (next) next->previous = this;
    g_registry.head = this;
  }
  stats = {};
  for (size_t i = 0; i < kThreadCacheBucketCount; ++i) {
    buckets[i] = {};
    // Register gave a bucket without an active list the limit 0; the
    // active head itself changes under the root's lock, unread here.
    buckets[i].limit = g_limits[i];
    buckets[i].slot_size = static_cast<uint16_t>(owner->buckets[i].slot_size);
  }
  quarantine.Configure(&owner->quarantine_stats,
                       owner->thread_quarantine_config);
}

void ThreadCache::FillBucket(size_t index) {
  ++stats.batch_fill_count;
  if (index >= kThreadCacheBucketCount) ImmediateCrash();
  Bucket& bucket = buckets[index];
  const size_t wanted = bucket.limit >= 16 ? bucket.limit / 8 : 1;
  SizeBucket* root_bucket = &root->buckets[index];
  const size_t slot_size = root_bucket->slot_size;
  uintptr_t taken[kThreadCacheBucketCount];
  size_t count = 0;
  // The slot the fill will most likely meet first was written last by
  // whichever thread freed it: its line is asked for now, for writing (the
  // poison follows), so that it is on its way while the lock is taken.
  if (const uintptr_t span = PeekWord(&root_bucket->active_head)) {
    __builtin_prefetch(
        reinterpret_cast<const void*>(
            PeekWord(&reinterpret_cast<SlotSpanRecord*>(span)->free_list_head)),
        1);
  }
  root->lock.Lock();
  while (count < wanted) {
    SlotSpanRecord* span = root_bucket->active_head;
    uintptr_t slot;
    if (span && span->free_list_head) {
      if (!root->IsRootIntact(span)) ImmediateCrash();
      slot = span->free_list_head;
      span->free_list_head = DecodeFreeSlotLink(slot, slot_size);
      span->set_allocated(span->allocated() + 1);
    } else {
      bool zeroed = false;
      slot = root->SlowPathAlloc(root_bucket, kReturnNull | kFastPathOnly,
                                 slot_size, kPartitionPageSize, &span, &zeroed);
      if (!slot) break;
    }
    taken[count++] = slot;
  }
  if (count) root->AddAllocatedLocked(count * slot_size);
  root->lock.Unlock();
  for (size_t i = 0; i < count; ++i) {
    PoisonCachedSlot(taken[i], slot_size);
    Push(bucket, taken[i]);
  }
  // Only the slots the root gave are held, which may be fewer than asked.
  cached_bytes += static_cast<uint32_t>(count * slot_size);
}

void ThreadCache::ClearBucket(Bucket& bucket, size_t keep) {
  if (keep >= bucket.count) return;
  // Every link is checked before any slot goes back: the walk to the cut
  // checks the part kept, FreeListToRoot the rest before its first push.
  uintptr_t rest;
  if (keep > 0) {
    uintptr_t entry = bucket.head;
    for (size_t i = 1; i < keep; ++i) {
      entry = DecodeLink(this, entry, bucket.slot_size);
    }
    rest = DecodeLink(this, entry, bucket.slot_size);
    auto* words = reinterpret_cast<uint64_t*>(entry);
    words[0] = 0;
    words[1] = ~uint64_t{0};
  } else {
    rest = bucket.head;
    bucket.head = 0;
  }
  FreeListToRoot(rest, bucket.slot_size);
  cached_bytes -=
      static_cast<uint32_t>((bucket.count - keep) * size_t{bucket.slot_size});
  bucket.count = static_cast<uint8_t>(keep);
}

void ThreadCache::FreeListToRoot(uintptr_t list, size_t slot_size) {
  // The list is this thread's own: it is walked, with its checks, and the
  // slots' spans found before the root lock is taken, so that the lock is
  // held only for the pushes. A bucket holds at most 255 slots, so every
  // link of a bucket's list is checked before its first slot goes back.
  constexpr size_t kBatch = 256;
  uintptr_t slots[kBatch];
  SlotSpanRecord* spans[kBatch];
  while (list) {
    size_t count = 0;
    for (; list && count < kBatch; ++count) {
      slots[count] = list;
      list = DecodeLink(this, list, slot_size);
      spans[count] = SpanFromAddress(slots[count], root->pool);
      __builtin_prefetch(spans[count], 1);
    }
    ScopedGuard guard(root->lock);
    root->SubtractAllocatedLocked(count * slot_size);
    if (pool_mask != kPoolBaseMask) {
      for (size_t i = 0; i < count; ++i) {
        root->ReturnToSpanLocked(slots[i], spans[i]);
      }
      continue;
    }
    // A cache's links are a span's links: each run of the list's slots
    // that share a span is pushed on it as the chain it already is, so
    // that the lock is held for one push per run and no slot of the run
    // but its last is written under it.
    for (size_t i = 0; i < count;) {
      size_t end = i + 1;
      while (end < count && spans[end] == spans[i]) ++end;
      root->ReturnChainToSpanLocked(&slots[i], end - i, spans[i]);
      i = end;
    }
  }
}

void ThreadCache::PurgeAll() {
  should_purge = 0;
  for (Bucket& bucket : buckets) {
    if (!bucket.count) continue;
    FreeListToRoot(bucket.head, bucket.slot_size);
    cached_bytes -=
        static_cast<uint32_t>(bucket.count * size_t{bucket.slot_size});
    bucket.head = 0;
    bucket.count = 0;
  }
}

void ThreadCache::PurgeCurrentThread() {
  for (size_t i = 0; i < kThreadCacheIndexCount; ++i) {
    if (ThreadCache* cache = Current(i)) cache->PurgeAll();
  }
}

void ThreadCache::AccumulateStats(bool current_thread_only, size_t index,
                                  ThreadCacheTotals* out) {
  EnsureTlsSlot();
  *out = {};
  ScopedGuard guard(g_registry.lock);
  if (current_thread_only) {
    if (index < kThreadCacheIndexCount) {
      if (ThreadCache* cache = Current(index)) AddStats(*cache, out);
    }
    return;
  }
  for (ThreadCache* cache = g_registry.head; cache; cache = cache->next) {
    // Only the caches of the root that holds this index.
    if (cache->root->thread_cache_index == index) AddStats(*cache, out);
  }
}

void ThreadCache::TearDown(void* pointer) {
  if (reinterpret_cast<uintptr_t>(pointer) <= kTornDown) return;
  auto* block = static_cast<ThreadCacheBlock*>(pointer);
  const win32::DWORD tls = g_tls_index.load(std::memory_order_acquire);
  win32::TlsSetValue(tls, nullptr);
  // Every index is marked at once, so that nothing freed during the
  // teardown makes a new cache.
  for (ThreadCache*& slot : t_thread_caches) {
    slot = reinterpret_cast<ThreadCache*>(kTornDown);
  }
  for (ThreadCache& cache : block->caches) {
    if (!cache.root) continue;
    {
      ScopedGuard guard(g_registry.lock);
      if (cache.previous) {
        cache.previous->next = cache.next;
      } else {
        g_registry.head = cache.next;
      }
      if (cache.next) cache.next->previous = cache.previous;
    }
    cache.quarantine.Purge(0);
    cache.should_purge = 0;
    cache.PurgeAll();
    cache.quarantine.Destroy();
  }
  CorvaneRoot::Free(GetInternalAllocatorRoot(), block);
  win32::TlsSetValue(tls, reinterpret_cast<void*>(kTornDown));
}

void ThreadCache::SwitchOffEverywhere() {
  for (auto& root : g_registry.roots) {
    if (CorvaneRoot* r = root.load(std::memory_order_acquire)) {
      r->thread_cache_on = 0;
    }
  }
}

uint8_t ThreadCache::LimitForTesting(size_t index) { return g_limits[index]; }

ThreadCache* GetCurrentThreadCache() {
  CorvaneRoot* root = g_registry.roots[0].load(std::memory_order_acquire);
  if (!root || !root->thread_cache_on) return nullptr;
  ThreadCache* cache = t_thread_caches[0];
  if (reinterpret_cast<uintptr_t>(cache) > kTornDown) return cache;
  if (cache) return nullptr;
  root->thread_cache_creation_lock.Lock();
  cache = ThreadCache::Create(root, 0);
  root->thread_cache_creation_lock.Unlock();
  return cache;
}

bool IsThreadCacheEnabled() {
  CorvaneRoot* root = g_registry.roots[0].load(std::memory_order_acquire);
  return root && root->thread_cache_on;
}

}  // namespace corvane
