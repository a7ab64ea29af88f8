#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/address_pools.h"
#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "win32/errors.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/test/machine_access.h"

namespace corvane {
namespace {

// Each test takes a root of its own; roots live for the process (kept
// reachable, so that a leak checker does not count them).
CorvaneRoot* NewRoot(const CorvaneOptions& options = CorvaneOptions()) {
  static auto* roots = new std::vector<CorvaneRoot*>;
  roots->push_back(new CorvaneRoot(options));
  return roots->back();
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void ExpectConsistent(CorvaneRoot* root) {
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

bool IsCommitted(const void* p) {
  win32::MEMORY_BASIC_INFORMATION info;
  return win32::VirtualQuery(p, &info, sizeof(info)) == sizeof(info) &&
         info.State == win32::MEM_COMMIT;
}

TEST(BucketTest, SizeClasses) {
  CorvaneRoot* root = NewRoot();
  struct Case {
    size_t raw;
    size_t neutral;
    size_t denser;
  } cases[] = {
      {1, 0, 0},     {16, 0, 0},         {17, 1, 1},
      {256, 15, 15}, {257, 17, 16},      {288, 17, 16},
      {512, 23, 23}, {983040, 110, 110}, {983041, 111, 111},
  };
  for (const Case& c : cases) {
    root->bucket_distribution = 0;
    EXPECT_EQ(root->BucketIndexForRawSize(c.raw), c.neutral) << c.raw;
    root->bucket_distribution = 1;
    EXPECT_EQ(root->BucketIndexForRawSize(c.raw), c.denser) << c.raw;
  }
  root->bucket_distribution = 0;
  const size_t slot_sizes[][2] = {{0, 16},      {15, 256}, {16, 288},
                                  {22, 480},    {23, 512}, {31, 1024},
                                  {110, 983040}};
  for (const auto& s : slot_sizes) EXPECT_EQ(BucketSlotSize(s[0]), s[1]);
  // Every request of a class fits its slot.
  for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
    const SizeBucket& bucket = root->buckets[i];
    EXPECT_LE(bucket.SlotsPerSpan(), kMaxSlotsPerSpan) << i;
    EXPECT_GE(bucket.SlotsPerSpan(), 1u) << i;
    EXPECT_EQ(bucket.slot_size, BucketSlotSize(i));
  }
  EXPECT_EQ(root->buckets[0].pages_per_span(), 4u);
  EXPECT_EQ(root->buckets[0].SlotsPerSpan(), 1024u);
  EXPECT_EQ(root->extras, 0u);
  EXPECT_EQ(root->pool, kRegularPool);
}

TEST(BucketTest, OneSlotSpansAboveThirtyTwoKiBStoreTheRawSize) {
  CorvaneRoot* root = NewRoot();
  for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
    const SizeBucket& b = root->buckets[i];
    const bool expected =
        b.slot_size > 65536 || (b.slot_size > 32768 && b.SlotsPerSpan() == 1 &&
                                b.pages_per_span() >= 5);
    EXPECT_EQ(b.stores_raw_size != 0, expected) << b.slot_size;
  }
  // The usable size then follows the request.
  void* block = root->Alloc(100000);
  EXPECT_EQ(GetUsableSize(block), 100000u);
  CorvaneRoot::Free(root, block);
  ExpectConsistent(root);
}

TEST(AllocTest, EveryBucketAndDirectMapsServeAndFree) {
  CorvaneRoot* root = NewRoot();
  std::vector<size_t> sizes = {0};
  for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
    sizes.push_back(BucketSlotSize(i));
    sizes.push_back(BucketSlotSize(i) - 1);
  }
  for (size_t s : {size_t{983041}, size_t{2000000}, size_t{5} << 20}) {
    sizes.push_back(s);
  }
  std::vector<void*> blocks;
  for (size_t size : sizes) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* block = static_cast<unsigned char*>(root->Alloc(size));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Address(block) % 16, 0u);
      const size_t usable = GetUsableSize(block);
      EXPECT_GE(usable, size);
      // A one-slot span and a direct map keep the request's size.
      const SizeBucket& bucket =
          root->buckets[root->BucketIndexForRawSize(size + (size == 0))];
      const bool keeps_raw =
          bucket.pages_per_span() == 0 || bucket.stores_raw_size;
      EXPECT_EQ(usable, keeps_raw ? size : root->UsableSizeForRequest(size))
          << size;
      memset(block, copy + 1, usable);
      blocks.push_back(block);
    }
  }
  ExpectConsistent(root);
  for (void* block : blocks) FreeWithRootLookup(block);
  ExpectConsistent(root);
  EXPECT_EQ(root->allocated_bytes.load(), 0u);
  {
    ScopedGuard guard(root->lock);
    EXPECT_EQ(root->direct_map_list, nullptr);
  }
  EXPECT_GE(root->peak_allocated_bytes.load(), size_t{15} << 20);
}

// A root without a thread cache serves from the active span's free list
// without a frame of the full path, takes the full path for a span's first
// slot, and waits for a lock it does not get at once; every way counts the
// slot in the root's figures, for the checked and the Try forms alike.
TEST(AllocTest, PopsFreshSpansAndLockWaitsKeepTheFigures) {
  using AllocFunction = void* (CorvaneRoot::*)(size_t);
  for (AllocFunction alloc : {&CorvaneRoot::Alloc, &CorvaneRoot::TryAlloc}) {
    CorvaneRoot* root = NewRoot();
    const size_t slot_size =
        root->buckets[root->BucketIndexForRawSize(48 + root->extras)]
            .slot_size;
    void* fresh = (root->*alloc)(48);
    void* popped = (root->*alloc)(48);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(Address(popped), Address(fresh) + slot_size);
    EXPECT_EQ(root->allocated_bytes.load(), 2 * slot_size);
    // The link words of a popped slot are cleared.
    EXPECT_EQ(static_cast<uint64_t*>(popped)[0], 0u);
    EXPECT_EQ(static_cast<uint64_t*>(popped)[1], 0u);

    root->lock.Lock();
    std::atomic<void*> waited{nullptr};
    std::thread waiter([&] { waited = (root->*alloc)(48); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waited.load(), nullptr);
    root->lock.Unlock();
    waiter.join();
    ASSERT_NE(waited.load(), nullptr);
    EXPECT_EQ(root->allocated_bytes.load(), 3 * slot_size);
    ExpectConsistent(root);
    for (void* block : {fresh, popped, waited.load()}) {
      CorvaneRoot::Free(root, block);
    }
    EXPECT_EQ(root->allocated_bytes.load(), 0u);
    EXPECT_GE(root->peak_allocated_bytes.load(), 3 * slot_size);
    ExpectConsistent(root);
  }
}

// A root that zeroes freed slots clears all but the free-list link of a
// slot that shares its span, on the path whose lock is free at once and on
// the one that waits for it.
TEST(FreeTest, ZeroOnFreeClearsSlotsOfSharedSpans) {
  CorvaneOptions options;
  options.zero_on_free = 1;
  CorvaneRoot* root = NewRoot(options);
  for (bool contended : {false, true}) {
    auto* keep = static_cast<unsigned char*>(root->Alloc(200));
    auto* block = static_cast<unsigned char*>(root->Alloc(200));
    const size_t usable = GetUsableSize(block);
    memset(block, 0xAB, usable);
    if (contended) {
      root->lock.Lock();
      std::thread freer([&] { FreeWithRootLookup(block); });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      root->lock.Unlock();
      freer.join();
    } else {
      FreeWithRootLookup(block);
    }
    // The first two words hold the encoded link and its shadow.
    for (size_t i = 16; i < usable; ++i) {
      ASSERT_EQ(block[i], 0) << i << (contended ? " contended" : "");
    }
    EXPECT_EQ(root->allocated_bytes.load(), GetUsableSize(keep));
    FreeWithRootLookup(keep);
    EXPECT_EQ(root->allocated_bytes.load(), 0u);
    ExpectConsistent(root);
  }
}

// A root whose self-check fails stops on a pop from its active span and on
// a slot the slow path gives alike.
TEST(AllocDeathTest, ARootThatFailsItsSelfCheckStops) {
  CorvaneRoot* root = NewRoot();
  void* keep = root->Alloc(48);
  ASSERT_NE(keep, nullptr);
  for (size_t size : {size_t{48}, size_t{4000}}) {
    EXPECT_DEATH(
        {
          root->inverted_self ^= 1;
          root->Alloc(size);
        },
        "")
        << size;
  }
  CorvaneRoot::Free(root, keep);
}

TEST(AllocTest, ZeroSizedAndZeroFilledBlocks) {
  CorvaneRoot* root = NewRoot();
  void* a = root->TryAlloc(0);
  void* b = root->TryAlloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(GetUsableSize(a), 16u);
  memset(a, 0xAA, 16);
  CorvaneRoot::Free(root, a);
  // The same slot comes back, zero-filled on request.
  auto* z = static_cast<unsigned char*>(root->AllocZeroed(16));
  EXPECT_EQ(z, a);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
  CorvaneRoot::Free(root, z);
  CorvaneRoot::Free(root, b);
  EXPECT_EQ(GetUsableSize(nullptr), 0u);
  FreeWithRootLookup(nullptr);
}

TEST(AllocTest, FreshSpansGiveSlotsInAddressOrderAwayFromTheEdges) {
  CorvaneRoot* root = NewRoot();
  auto* first = static_cast<char*>(root->Alloc(16));
  const uintptr_t super_page = Address(first) & ~(kSuperPageSize - 1);
  // Not in the first partition page of the super page.
  EXPECT_EQ(Address(first) - super_page, kPartitionPageSize);
  // The first provisioning commits one page and threads its slots.
  EXPECT_EQ(root->committed_bytes.load(), 4096u);
  for (int i = 1; i < 256; ++i) {
    EXPECT_EQ(root->Alloc(16), first + 16 * i);
  }
  EXPECT_EQ(root->committed_bytes.load(), 4096u);
  root->Alloc(16);
  EXPECT_EQ(root->committed_bytes.load(), 8192u);
  ExpectConsistent(root);
}

TEST(AllocTest, RecommittedSlotsReadZero) {
  CorvaneRoot* root = NewRoot();
  constexpr int kCount = 24;
  constexpr size_t kSize = 40000;  // A span of its own each.
  std::vector<void*> blocks;
  for (int i = 0; i < kCount; ++i) {
    void* block = root->Alloc(kSize);
    memset(block, 0xAB, kSize);
    blocks.push_back(block);
  }
  for (void* block : blocks) CorvaneRoot::Free(root, block);
  {
    ScopedGuard guard(root->lock);
    root->DecommitEmptySlotSpans(0);
  }
  EXPECT_EQ(root->empty_span_bytes.load(), 0u);
  EXPECT_FALSE(IsCommitted(blocks[0]));
  ExpectConsistent(root);
  for (int i = 0; i < kCount; ++i) {
    auto* block = static_cast<unsigned char*>(root->Alloc(kSize));
    for (size_t at = 0; at < kSize; at += 997) {
      ASSERT_EQ(block[at], 0) << i << " " << at;
    }
  }
  ExpectConsistent(root);
}

TEST(AllocTest, TheSeventeenthEmptySpanEvictsTheFirst) {
  CorvaneRoot* root = NewRoot();
  // Keep plenty committed so that the one-eighth policy stays quiet.
  for (int i = 0; i < 400; ++i) root->Alloc(60000);
  // 40000 bytes: one slot per span.
  ASSERT_EQ(root->buckets[root->BucketIndexForRawSize(40000)].SlotsPerSpan(),
            1u);
  std::vector<void*> blocks;
  for (int i = 0; i < 17; ++i) blocks.push_back(root->Alloc(40000));
  for (int i = 0; i < 16; ++i) CorvaneRoot::Free(root, blocks[i]);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(IsCommitted(blocks[i])) << i;
  CorvaneRoot::Free(root, blocks[16]);
  EXPECT_FALSE(IsCommitted(blocks[0]));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(IsCommitted(blocks[i])) << i;
  ExpectConsistent(root);
}

TEST(AllocTest, EmptySpansAboveAnEighthOfCommittedAreDecommitted) {
  CorvaneRoot* root = NewRoot();
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(root->Alloc(40000));
  // One empty span of eight is more than an eighth of all committed bytes:
  // the ring is decommitted down to the smaller of an eighth and half.
  CorvaneRoot::Free(root, blocks[0]);
  EXPECT_LE(root->empty_span_bytes.load(), root->committed_bytes.load() / 8);
  ExpectConsistent(root);
}

TEST(AlignedAllocTest, AlignmentsAreHonoured) {
  CorvaneRoot* root = NewRoot();
  void* small = root->AlignedAlloc(64, 40);
  EXPECT_EQ(Address(small) % 64, 0u);
  EXPECT_EQ(GetUsableSize(small), 64u);
  void* big = root->AlignedAlloc(32768, 100);
  EXPECT_EQ(Address(big) % 32768, 0u);
  for (size_t alignment = 16; alignment <= (size_t{1} << 20); alignment *= 4) {
    for (size_t size : {size_t{1}, size_t{5000}, size_t{1500000}}) {
      void* block = root->TryAlignedAlloc(alignment, size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Address(block) % alignment, 0u) << alignment << " " << size;
      EXPECT_GE(GetUsableSize(block), size);
      CorvaneRoot::Free(root, block);
    }
  }
  CorvaneRoot::Free(root, small);
  CorvaneRoot::Free(root, big);
  ExpectConsistent(root);
}

TEST(AlignedAllocDeathTest, BadAlignmentsStop) {
  CorvaneRoot* root = NewRoot();
  EXPECT_DEATH(root->AlignedAlloc(48, 10), "");
  EXPECT_DEATH(root->AlignedAlloc(size_t{2} << 20, 10), "");
}

TEST(ReallocTest, InPlaceAndMoving) {
  CorvaneRoot* root = NewRoot();
  auto* block = static_cast<unsigned char*>(root->Alloc(100));
  for (int i = 0; i < 112; ++i) block[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(root->Realloc(block, 110), block);
  auto* moved = static_cast<unsigned char*>(root->Realloc(block, 200));
  EXPECT_NE(moved, block);
  EXPECT_EQ(GetUsableSize(moved), 208u);
  for (int i = 0; i < 112; ++i) ASSERT_EQ(moved[i], i);

  // A direct map grows inside its reservation by one page.
  auto* direct = static_cast<unsigned char*>(root->Alloc(2000000));
  direct[1999999] = 9;
  const uint64_t committed = root->committed_bytes.load();
  EXPECT_EQ(root->Realloc(direct, 2000000 + 4096), direct);
  EXPECT_EQ(root->committed_bytes.load(), committed + 4096);
  EXPECT_EQ(GetUsableSize(direct), 2000000u + 4096);
  direct[2000000 + 4095] = 1;
  EXPECT_EQ(direct[1999999], 9);

  // Much smaller direct maps move, into a smaller map or into a bucket.
  void* three = root->Alloc(size_t{3} << 20);
  void* one = root->Realloc(three, size_t{1} << 20);
  EXPECT_NE(one, three);
  void* bucketed = root->Realloc(one, 900 * 1024);
  EXPECT_NE(bucketed, one);
  EXPECT_NE(
      root->buckets[root->BucketIndexForRawSize(900 * 1024)].pages_per_span(),
      0u);

  EXPECT_EQ(root->Realloc(moved, 0), nullptr);
  void* fresh = root->Realloc(nullptr, 30);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(root->TryRealloc(fresh, kMaxDirectMapped + 1), nullptr);
  // The refused block is untouched and still owned.
  EXPECT_EQ(GetUsableSize(fresh), 32u);
  CorvaneRoot::Free(root, fresh);
  CorvaneRoot::Free(root, direct);
  CorvaneRoot::Free(root, bucketed);
  ExpectConsistent(root);
  EXPECT_EQ(root->allocated_bytes.load(), 0u);
}

TEST(DirectMapTest, FreeReturnsTheWholeReservation) {
  CorvaneRoot* root = NewRoot();
  void* block = root->Alloc(size_t{5} << 20);
  const uintptr_t reservation = Address(block) & ~(kSuperPageSize - 1);
  EXPECT_EQ(OffsetEntry(kRegularPool, reservation), 0);
  EXPECT_EQ(OffsetEntry(kRegularPool, reservation + kSuperPageSize), 1);
  EXPECT_EQ(OffsetEntry(kRegularPool, reservation + 2 * kSuperPageSize), 2);
  // The usable size is the request, not the page-rounded size.
  EXPECT_EQ(GetUsableSize(block), size_t{5} << 20);
  EXPECT_EQ(root->direct_map_bytes.load(), size_t{6} << 20);
  CorvaneRoot::Free(root, block);
  for (size_t unit = 0; unit < 3; ++unit) {
    EXPECT_EQ(OffsetEntry(kRegularPool, reservation + unit * kSuperPageSize),
              kOffsetTableNotInUse);
  }
  EXPECT_EQ(root->direct_map_bytes.load(), 0u);
  EXPECT_FALSE(IsCommitted(block));
}

TEST(FreeTest, SizedFreesCheckTheClass) {
  CorvaneRoot* root = NewRoot();
  void* block = root->Alloc(100);
  FreeWithSize(block, 100);
  void* aligned = root->AlignedAlloc(64, 40);
  FreeWithSizeAndAlignment(aligned, 40, 64);
  void* direct = root->Alloc(2000000);
  FreeWithSize(direct, 1234567);  // Any size above the largest class.
  ExpectConsistent(root);
  EXPECT_EQ(root->allocated_bytes.load(), 0u);
}

TEST(FreeDeathTest, MisuseStops) {
  CorvaneRoot* root = NewRoot();
  int on_stack = 0;
  EXPECT_DEATH(FreeWithRootLookup(&on_stack), "");
  void* heap = malloc(32);
  EXPECT_DEATH(FreeWithRootLookup(heap), "");
  free(heap);
  EXPECT_DEATH(
      {
        void* block = root->Alloc(64);
        CorvaneRoot::Free(root, block);
        CorvaneRoot::Free(root, block);
      },
      "");
  EXPECT_DEATH(FreeWithSize(root->Alloc(100), 1000), "");
  // A link whose shadow does not match its word. A third slot keeps the
  // span in use, so that its free list stays as it is.
  EXPECT_DEATH(
      {
        root->Alloc(32);
        auto* a = static_cast<uint64_t*>(root->Alloc(32));
        void* b = root->Alloc(32);
        CorvaneRoot::Free(root, a);
        CorvaneRoot::Free(root, b);
        a[1] ^= 1;
        root->Alloc(32);
        root->Alloc(32);
        root->Alloc(32);
      },
      "");
}

TEST(OutOfMemoryTest, ReportsNameTheirValues) {
  StackCrashRecord alloc("alloc", 5);
  EXPECT_EQ(memcmp(alloc.name, "alloc\0  ", 8), 0);
  StackCrashRecord entrypos("entrypos", 7);
  EXPECT_EQ(memcmp(entrypos.name, "entrypos", 8), 0);
  EXPECT_EQ(entrypos.value, 7u);
}

void PrintSize(size_t size) { fprintf(stderr, "hook %zu\n", size); }

TEST(OutOfMemoryDeathTest, CommitFailures) {
  CorvaneRoot* root = NewRoot();
  void* warm = root->Alloc(16);
  ASSERT_NE(warm, nullptr);
  win32::fault::Inject("VirtualAlloc", win32::ERROR_COMMITMENT_LIMIT,
                       u"MEM_COMMIT");
  // Refused commits give null from the Try forms.
  EXPECT_EQ(root->TryAlloc(3000), nullptr);
  EXPECT_EQ(root->TryAlloc(size_t{3} << 20), nullptr);
  EXPECT_EQ(root->direct_map_bytes.load(), 0u);
  ExpectConsistent(root);
  SetOutOfMemoryHook(&PrintSize);
  // The checked forms end the process as out of memory.
  EXPECT_DEATH(root->Alloc(3000), "hook 3072\n.*0xE0000008");
  EXPECT_DEATH(root->Alloc(size_t{3} << 20), "0xE0000008");
  SetOutOfMemoryHook(nullptr);
  win32::fault::ClearAll();
  EXPECT_NE(root->TryAlloc(3000), nullptr);
}

TEST(OutOfMemoryDeathTest, SizesBeyondTheLargestDirectMap) {
  CorvaneRoot* root = NewRoot();
  EXPECT_EQ(root->TryAlloc(kMaxDirectMapped + 1), nullptr);
  EXPECT_DEATH(root->Alloc(kMaxDirectMapped + 1), "0xE0000008");
}

TEST(OutOfMemoryDeathTest, PoolReservationFailureStops) {
  // A fresh process (the death test's own) reserves its pools on its first
  // root; a refused reservation ends it.
  EXPECT_DEATH(
      {
        win32::fault::Inject("VirtualAlloc", win32::ERROR_NOT_ENOUGH_MEMORY,
                             u"MEM_RESERVE");
        NewRoot();
      },
      "");
}

TEST(RootTest, ProgramRootsAreMadeOnce) {
  CorvaneRoot* seen[2] = {};
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&seen, i] { seen[i] = GetAllocatorRoot(); });
  }
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], GetAllocatorRoot());
  EXPECT_NE(GetLeakedAllocatorRoot(), GetAllocatorRoot());
  EXPECT_NE(GetInternalAllocatorRoot(), GetLeakedAllocatorRoot());
  EXPECT_EQ(GetOriginalAllocatorRoot(nullptr), nullptr);
  // A second Init changes nothing.
  CorvaneRoot* root = GetInternalAllocatorRoot();
  const uint64_t inverted = root->inverted_self;
  root->Init(CorvaneOptions());
  EXPECT_EQ(root->inverted_self, inverted);
  void* block = root->Alloc(10);
  CorvaneRoot::Free(root, block);
}

// Many threads allocate, reallocate and free, also blocks that other threads
// allocated; afterwards every list and count must agree.
TEST(StressTest, ConcurrentUseLeavesTheRootConsistent) {
  CorvaneRoot* root = NewRoot();
  constexpr int kThreads = 8;
  constexpr int kSlots = 64;
  std::atomic<void*> exchange[kSlots] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<std::pair<unsigned char*, size_t>> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const unsigned pick = random() % 100;
        size_t size = random() % 512;
        if (pick < 5) size = random() % 200000;
        if (pick == 99) size = 1000000 + random() % 3000000;
        if (pick < 45 || mine.empty()) {
          auto* block = static_cast<unsigned char*>(root->Alloc(size));
          memset(block, t, size < 64 ? size : 64);
          mine.push_back({block, size});
        } else if (pick < 60) {
          auto& [block, old_size] = mine[random() % mine.size()];
          if (size == 0) size = 1;  // Reallocating to 0 frees the block.
          block = static_cast<unsigned char*>(root->Realloc(block, size));
          for (size_t i = 0; i < std::min({old_size, size, size_t{64}}); ++i) {
            if (block[i] != t) ADD_FAILURE() << "lost contents";
          }
          memset(block, t, size < 64 ? size : 64);
          old_size = size;
        } else if (pick < 75) {
          // Hand a block to whichever thread takes it next.
          void* given = mine.back().first;
          mine.pop_back();
          void* old = exchange[random() % kSlots].exchange(given);
          if (old) FreeWithRootLookup(old);
        } else {
          const size_t at = random() % mine.size();
          CorvaneRoot::Free(root, mine[at].first);
          mine[at] = mine.back();
          mine.pop_back();
        }
        if (mine.size() > 2000) {
          for (auto& [block, size] : mine) CorvaneRoot::Free(root, block);
          mine.clear();
        }
      }
      for (auto& [block, size] : mine) CorvaneRoot::Free(root, block);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& t : threads) t.join();
  for (auto& slot : exchange) FreeWithRootLookup(slot.exchange(nullptr));
  ExpectConsistent(root);
  EXPECT_EQ(root->allocated_bytes.load(), 0u);
  EXPECT_GT(root->peak_allocated_bytes.load(), 0u);
}

}  // namespace
}  // namespace corvane
