#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/root.h"
#include "corvane/thread_cache.h"
#include "win32/kernel32/tls.h"

namespace corvane {
namespace {

// Thread-cache indexes are claimed once per process, so the roots that run
// a cache are shared by the tests of this file: index 0 for the general
// tests, 1 for those that need buckets nothing else touched (each its own
// size class).
CorvaneRoot* MakeCacheRoot(uint64_t index) {
  CorvaneOptions options;
  options.thread_cache = 1;
  options.thread_cache_index = index;
  return new CorvaneRoot(options);
}
CorvaneRoot* CacheRoot() {
  static CorvaneRoot* root = MakeCacheRoot(0);
  return root;
}
CorvaneRoot* UntouchedCacheRoot() {
  static CorvaneRoot* root = MakeCacheRoot(1);
  return root;
}

// Runs |body| on a thread of its own, so that it starts without caches.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// What the cache's byte figure must always be.
uint64_t SumOfCachedSlots(const ThreadCache& cache) {
  uint64_t sum = 0;
  for (const ThreadCache::Bucket& bucket : cache.buckets) {
    sum += uint64_t{bucket.count} * bucket.slot_size;
  }
  return sum;
}

void ExpectConsistent(CorvaneRoot* root) {
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

TEST(ThreadCacheTest, LimitsFollowSlotSizes) {
  CacheRoot();
  const struct {
    size_t index;
    uint8_t limit;
  } cases[] = {{0, 128}, {7, 128}, {8, 64},  {15, 64},
               {17, 32}, {23, 32}, {24, 16}, {71, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadCache::LimitForTesting(c.index), c.limit) << c.index;
  }
  EXPECT_EQ(ThreadCache::LargestCachedIndex(), 23u);
}

TEST(ThreadCacheTest, AllocationsHitAfterWarmUp) {
  CorvaneRoot* root = CacheRoot();
  OnFreshThread([root] {
    void* first = root->Alloc(100);
    ThreadCache* cache = ThreadCache::Current(0);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->stats.alloc_count, 1u);
    EXPECT_EQ(cache->stats.alloc_miss_empty, 1u);
    EXPECT_EQ(cache->stats.alloc_hits, 0u);
    EXPECT_EQ(cache->stats.batch_fill_count, 1u);
    root->Free(root, first);
    const uint64_t allocated = root->allocated_bytes.load();
    // Warm: every further allocation and free of the class stays in the
    // cache, away from the root's lock and counters.
    for (int i = 0; i < 100; ++i) {
      void* block = root->Alloc(100);
      EXPECT_EQ(block, first);
      root->Free(root, block);
    }
    EXPECT_EQ(cache->stats.alloc_hits, 100u);
    EXPECT_EQ(cache->stats.alloc_misses, 1u);
    EXPECT_EQ(cache->stats.cache_fill_hits, 101u);
    EXPECT_EQ(root->allocated_bytes.load(), allocated);
    EXPECT_EQ(cache->cached_bytes, SumOfCachedSlots(*cache));
    EXPECT_EQ(cache->stats.thread_alloc_count, 101u);
    EXPECT_EQ(cache->stats.thread_alloc_bytes, 101u * 112);
  });
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, CachedSlotsArePoisonedAndZeroedOnRequest) {
  CorvaneRoot* root = CacheRoot();
  OnFreshThread([root] {
    auto* block = static_cast<uint64_t*>(root->Alloc(128));
    memset(block, 0x11, 128);
    root->Free(root, block);
    // The link takes the first two words; the rest of the first line holds
    // the poison.
    for (int i = 2; i < 8; ++i) EXPECT_EQ(block[i], kThreadCachePoison) << i;
    auto* zeroed = static_cast<unsigned char*>(root->AllocZeroed(128));
    ASSERT_EQ(static_cast<void*>(zeroed), static_cast<void*>(block));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    root->Free(root, zeroed);
  });
}

// The poison covers a slot from its start to the end of its first line and
// never a byte of its neighbours, wherever the slot starts in its line.
TEST(ThreadCacheTest, PoisonStopsAtTheLineOrSlotEnd) {
  for (size_t offset : {0, 16, 32, 48, 80}) {
    for (size_t size : {16, 32, 48, 64, 96, 512}) {
      alignas(64) unsigned char memory[1024];
      memset(memory, 0x11, sizeof(memory));
      const uintptr_t slot = reinterpret_cast<uintptr_t>(memory) + offset;
      PoisonCachedSlot(slot, size);
      const size_t line_end = (offset & ~size_t{63}) + 64;
      const size_t end = offset + size < line_end ? offset + size : line_end;
      for (size_t i = 0; i < sizeof(memory); ++i) {
        const unsigned char expected =
            i >= offset && i < end ? static_cast<unsigned char>(
                                         kThreadCachePoison >> (8 * (i % 8)))
                                   : 0x11;
        ASSERT_EQ(memory[i], expected)
            << "offset " << offset << " size " << size << " byte " << i;
      }
    }
  }
}

TEST(ThreadCacheTest, FullBucketDrainsToHalfItsLimit) {
  CorvaneRoot* root = CacheRoot();
  OnFreshThread([root] {
    std::vector<void*> blocks;
    for (int i = 0; i < 33; ++i) blocks.push_back(root->Alloc(512));
    ThreadCache::PurgeCurrentThread();
    ThreadCache* cache = ThreadCache::Current(0);
    ASSERT_NE(cache, nullptr);
    ThreadCache::Bucket& bucket = cache->buckets[23];
    EXPECT_EQ(bucket.count, 0);
    for (int i = 0; i < 32; ++i) root->Free(root, blocks[i]);
    EXPECT_EQ(bucket.count, 32);
    EXPECT_EQ(cache->cached_bytes, 32u * 512);
    root->Free(root, blocks[32]);
    EXPECT_EQ(bucket.count, 16);
    EXPECT_EQ(cache->cached_bytes, 16u * 512);
    EXPECT_EQ(cache->cached_bytes, SumOfCachedSlots(*cache));
  });
  ExpectConsistent(root);
}

// A drain gives slots back as runs of one span: spans that were full are
// taken back, spans it empties are filed as empty, and every count agrees.
TEST(ThreadCacheTest, DrainOfWholeSpansLeavesTheRootConsistent) {
  CorvaneRoot* root = UntouchedCacheRoot();
  OnFreshThread([root] {
    const uint64_t allocated = root->allocated_bytes.load();
    const SizeBucket& bucket = root->buckets[root->BucketIndexForRawSize(448)];
    const size_t slots = bucket.SlotsPerSpan();
    std::vector<void*> blocks;
    for (size_t i = 0; i < 3 * slots; ++i) blocks.push_back(root->Alloc(448));
    EXPECT_GE(bucket.full_spans(), 1u);
    // Freed in two interleaved halves, so that the cache's list alternates
    // between spans in places.
    for (size_t i = 0; i < blocks.size(); i += 2) root->Free(root, blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) root->Free(root, blocks[i]);
    ThreadCache::PurgeCurrentThread();
    EXPECT_EQ(bucket.full_spans(), 0u);
    EXPECT_EQ(root->allocated_bytes.load(), allocated);
  });
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, LargerSlotsBypassTheCache) {
  CorvaneRoot* root = CacheRoot();
  OnFreshThread([root] {
    void* block = root->Alloc(600);
    ThreadCache* cache = ThreadCache::Current(0);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->stats.alloc_miss_too_large, 1u);
    EXPECT_EQ(cache->stats.alloc_misses, 1u);
    EXPECT_EQ(cache->stats.thread_alloc_count, 1u);
    const uint64_t allocated = root->allocated_bytes.load();
    root->Free(root, block);
    EXPECT_EQ(cache->stats.cache_fill_misses, 1u);
    EXPECT_EQ(cache->cached_bytes, 0u);
    EXPECT_LT(root->allocated_bytes.load(), allocated);
  });
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, FillCountsOnlyTheSlotsTaken) {
  // No span of this root's 160-byte class exists yet, and a batch fill
  // never makes one: it gets nothing, and the root serves the request.
  CorvaneRoot* root = UntouchedCacheRoot();
  OnFreshThread([root] {
    void* block = root->Alloc(150);
    ThreadCache* cache = ThreadCache::Current(1);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->stats.batch_fill_count, 1u);
    EXPECT_EQ(cache->buckets[9].count, 0);
    EXPECT_EQ(cache->cached_bytes, 0u);
    // Now a span with free slots exists, and the next fill takes its
    // limit / 8.
    void* again = root->Alloc(150);
    EXPECT_EQ(cache->stats.batch_fill_count, 2u);
    EXPECT_EQ(cache->buckets[9].count, 7);
    EXPECT_EQ(cache->cached_bytes, 7u * 160);
    root->Free(root, again);
    root->Free(root, block);
  });
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, ThreadExitReturnsEverySlot) {
  CorvaneRoot* root = CacheRoot();
  ThreadCacheTotals before;
  ThreadCache::AccumulateStats(false, 0, &before);
  const uint64_t allocated = root->allocated_bytes.load();
  static std::atomic<bool> checked_after_teardown;
  checked_after_teardown = false;
  OnFreshThread([root] {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(root->Alloc(16 + i % 400));
    for (void* block : blocks) root->Free(root, block);
    ASSERT_NE(ThreadCache::Current(0), nullptr);
    // After the caches are gone (the platform's last exit callbacks), the
    // thread still allocates, from the root, and makes no cache again for
    // any index.
    win32::AtCurrentThreadExit(
        [](void* argument) {
          auto* r = static_cast<CorvaneRoot*>(argument);
          void* late = r->Alloc(64);
          r->Free(r, late);
          void* other = UntouchedCacheRoot()->Alloc(64);
          UntouchedCacheRoot()->Free(UntouchedCacheRoot(), other);
          bool none = true;
          for (size_t i = 0; i < kThreadCacheIndexCount; ++i) {
            none = none && ThreadCache::Current(i) == nullptr;
          }
          checked_after_teardown = none;
        },
        root);
  });
  EXPECT_TRUE(checked_after_teardown);
  EXPECT_EQ(root->allocated_bytes.load(), allocated);
  ThreadCacheTotals after;
  ThreadCache::AccumulateStats(false, 0, &after);
  EXPECT_EQ(after.metadata_overhead, before.metadata_overhead);
  EXPECT_EQ(after.cached_bytes, before.cached_bytes);
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, BlocksFreedOnAnotherThreadGoToThatThreadsCache) {
  CorvaneRoot* root = CacheRoot();
  std::vector<void*> blocks;
  OnFreshThread([&] {
    for (int i = 0; i < 64; ++i) blocks.push_back(root->Alloc(48));
  });
  OnFreshThread([&] {
    for (void* block : blocks) root->Free(root, block);
    ThreadCache* cache = ThreadCache::Current(0);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->stats.cache_fill_hits, 64u);
    EXPECT_EQ(cache->cached_bytes, SumOfCachedSlots(*cache));
  });
  ExpectConsistent(root);
}

TEST(ThreadCacheTest, ManyThreadsLeaveTheRootConsistent) {
  CorvaneRoot* root = CacheRoot();
  const uint64_t allocated = root->allocated_bytes.load();
  std::vector<std::thread> threads;
  std::vector<void*> handed_over(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([root, t, &handed_over] {
      std::vector<void*> blocks;
      for (int i = 0; i < 20000; ++i) {
        blocks.push_back(root->Alloc(16 + (i * 37 + t) % 700));
        if (blocks.size() > 300) {
          root->Free(root, blocks[i % 300]);
          blocks[i % 300] = blocks.back();
          blocks.pop_back();
        }
      }
      for (void* block : blocks) root->Free(root, block);
      handed_over[t] = root->Alloc(200);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (void* block : handed_over) root->Free(root, block);
  ThreadCache::PurgeCurrentThread();
  EXPECT_EQ(root->allocated_bytes.load(), allocated);
  ExpectConsistent(root);
}

using ThreadCacheDeathTest = testing::Test;

TEST_F(ThreadCacheDeathTest, CorruptLinkStops) {
  CorvaneRoot* root = CacheRoot();
  EXPECT_DEATH(
      {
        auto* first = static_cast<uint64_t*>(root->Alloc(64));
        void* second = root->Alloc(64);
        root->Free(root, first);
        root->Free(root, second);
        first[1] ^= 1;  // The shadow of the older entry's link.
        root->Alloc(64);
        root->Alloc(64);
      },
      "");
}

// A drain checks the links of the part it gives back: a bad one deep in a
// full bucket stops the process.
TEST_F(ThreadCacheDeathTest, CorruptLinkInADrainStops) {
  CorvaneRoot* root = CacheRoot();
  EXPECT_DEATH(
      {
        std::vector<uint64_t*> blocks;
        for (int i = 0; i < 33; ++i) {
          blocks.push_back(static_cast<uint64_t*>(root->Alloc(512)));
        }
        ThreadCache::PurgeCurrentThread();
        for (int i = 0; i < 32; ++i) root->Free(root, blocks[i]);
        // The fifth entry freed lies past the half the bucket keeps.
        blocks[4][1] ^= 1;
        root->Free(root, blocks[32]);
      },
      "");
}

TEST_F(ThreadCacheDeathTest, ImmediateDoubleFreeStops) {
  CorvaneRoot* root = CacheRoot();
  EXPECT_DEATH(
      {
        void* block = root->Alloc(64);
        root->Free(root, block);
        root->Free(root, block);
      },
      "");
}

// A slot freed twice with another free between: the drain of the cache
// that holds it stops the process.
TEST_F(ThreadCacheDeathTest, DoubleFreeMetInADrainStops) {
  CorvaneRoot* root = CacheRoot();
  EXPECT_DEATH(
      {
        void* first = root->Alloc(512);
        void* second = root->Alloc(512);
        root->Free(root, first);
        root->Free(root, second);
        root->Free(root, first);
        ThreadCache::PurgeCurrentThread();
      },
      "");
}

}  // namespace
}  // namespace corvane
