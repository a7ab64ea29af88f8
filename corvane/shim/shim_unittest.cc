// The shim as this binary's heap: every C library allocation function and
// every form of operator new and delete must reach the main root.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/address_pools.h"
#include "corvane/allocation.h"
#include "corvane/dispatch.h"
#include "corvane/root.h"
#include "win32/ucrt/crt_heap.h"

namespace corvane {
namespace {

// Made while the program's statics are built, before main.
void* const g_before_main = malloc(40);
// The 100-character string needs a heap buffer, so its data() points into a block from operator
// new made before main.
const std::string* const g_string_before_main = new std::string(100, 'x');

// Also called with null and non-heap addresses, which the next tests expect to be rejected.
bool InMainRoot(const void* block) { return shim::IsFromMainRoot(block); }

// Before-and-after comparisons of this counter hold only while no other thread allocates from the
// main root in between.
uint64_t Allocated() { return GetAllocatorRoot()->allocated_bytes.load(); }

TEST(ShimTest, AllocationsBeforeMainCameFromTheMainRoot) {
  EXPECT_TRUE(InMainRoot(g_before_main));
  EXPECT_TRUE(InMainRoot(g_string_before_main->data()));
}

// A block from the internal root has to be given back to that same root through CorvaneRoot::Free.
TEST(ShimTest, OnlyMainRootSlotsCountAsItsOwn) {
  static int in_data = 0;
  EXPECT_FALSE(InMainRoot(&in_data));
  EXPECT_FALSE(InMainRoot(nullptr));
  void* internal = GetInternalAllocatorRoot()->Alloc(64);
  EXPECT_FALSE(InMainRoot(internal));
  CorvaneRoot::Free(GetInternalAllocatorRoot(), internal);
}

// strdup and std::string allocate inside the C and C++ libraries, so this shows that their own
// calls bind to the shim's malloc and operator new.
TEST(ShimTest, TheCLibrarysOwnAllocationsComeHere) {
  char* copy = strdup("copied by the C library");
  EXPECT_TRUE(InMainRoot(copy));
  free(copy);
  std::string text(1000, 'y');
  EXPECT_TRUE(InMainRoot(text.data()));
}

// One row per allocation form: size is the byte count requested, alignment the boundary the block
// must meet, and release receives the same size so that sized deletes can pass it on.
struct EntryPoint {
  const char* name;
  size_t size;
  size_t alignment;
  std::function<void*(size_t)> allocate;
  std::function<void(void*, size_t)> release;
};

TEST(ShimTest, EveryEntryPointServesFromTheMainRootAndGivesItBack) {
  // Taking the address through a typed pointer selects the plain overloads out of all the operator
  // new forms.
  void* (*plain_new)(size_t) = &::operator new;
  void* (*array_new)(size_t) = &::operator new[];
  // Sizes divide evenly for the split forms: calloc asks for 3 × 100 = 300 bytes and reallocarray
  // for 8 × 8 = 64, so the memset below covers exactly what was requested.
  const EntryPoint cases[] = {
      {"malloc", 100, 16, [](size_t n) { return malloc(n); },
       [](void* p, size_t) { free(p); }},
      {"calloc", 300, 16, [](size_t n) { return calloc(3, n / 3); },
       [](void* p, size_t) { free(p); }},
      {"realloc of null", 70, 16, [](size_t n) { return realloc(nullptr, n); },
       [](void* p, size_t) { free(p); }},
      {"reallocarray", 64, 16,
       [](size_t n) { return reallocarray(nullptr, n / 8, 8); },
       [](void* p, size_t) { free(p); }},
      {"posix_memalign", 100, 64,
       [](size_t n) {
         void* p = nullptr;
         // posix_memalign returns an error code rather than a pointer, and a failure is mapped to
         // null so that the InMainRoot assertion catches it.
         return posix_memalign(&p, 64, n) == 0 ? p : nullptr;
       },
       [](void* p, size_t) { free(p); }},
      {"aligned_alloc", 5000, 4096,
       [](size_t n) { return aligned_alloc(4096, n); },
       [](void* p, size_t) { free(p); }},
      {"memalign", 40, 256, [](size_t n) { return memalign(256, n); },
       [](void* p, size_t) { free(p); }},
      {"valloc", 10, 4096, [](size_t n) { return valloc(n); },
       [](void* p, size_t) { free(p); }},
      {"pvalloc", 10, 4096, [](size_t n) { return pvalloc(n); },
       [](void* p, size_t) { free(p); }},
      {"new", 48, 16, plain_new, [](void* p, size_t) { ::operator delete(p); }},
      {"new, sized delete", 48, 16, plain_new,
       [](void* p, size_t n) { ::operator delete(p, n); }},
      {"new[]", 480, 16, array_new,
       [](void* p, size_t) { ::operator delete[](p); }},
      {"new[], sized delete[]", 480, 16, array_new,
       [](void* p, size_t n) { ::operator delete[](p, n); }},
      {"new nothrow", 24, 16,
       [](size_t n) { return ::operator new(n, std::nothrow); },
       [](void* p, size_t) { ::operator delete(p, std::nothrow); }},
      {"new[] nothrow", 24, 16,
       [](size_t n) { return ::operator new[](n, std::nothrow); },
       [](void* p, size_t) { ::operator delete[](p, std::nothrow); }},
      {"aligned new", 200, 128,
       [](size_t n) { return ::operator new (n, std::align_val_t{128}); },
       [](void* p, size_t) { ::operator delete (p, std::align_val_t{128}); }},
      {"aligned new, sized delete", 200, 128,
       [](size_t n) { return ::operator new (n, std::align_val_t{128}); },
       [](void* p, size_t n) {
         ::operator delete (p, n, std::align_val_t{128});
       }},
      {"aligned new[], sized delete[]", 3000, 1024,
       [](size_t n) { return ::operator new[](n, std::align_val_t{1024}); },
       [](void* p, size_t n) {
         ::operator delete[](p, n, std::align_val_t{1024});
       }},
      {"aligned new nothrow", 200, 64,
       [](size_t n) {
         return ::operator new (n, std::align_val_t{64}, std::nothrow);
       },
       [](void* p, size_t) {
         ::operator delete (p, std::align_val_t{64}, std::nothrow);
       }},
      {"aligned new[] nothrow", 200, 64,
       [](size_t n) {
         return ::operator new[](n, std::align_val_t{64}, std::nothrow);
       },
       [](void* p, size_t) {
         ::operator delete[](p, std::align_val_t{64}, std::nothrow);
       }},
  };
  for (const EntryPoint& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = Allocated();
    void* block = c.allocate(c.size);
    // This is an ASSERT so that a bad block is never written by the memset below.
    ASSERT_TRUE(InMainRoot(block));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
    // The usable size may exceed the request but never fall short of it.
    EXPECT_GE(malloc_usable_size(block), c.size);
    memset(block, 0x5A, c.size);
    EXPECT_GT(Allocated(), before);
    c.release(block, c.size);
    // The counter must return exactly to its earlier value, which proves that every delete form,
    // sized or aligned, gives the whole slot back.
    EXPECT_EQ(Allocated(), before);
  }
}

TEST(ShimTest, CLibraryEdgeCases) {
  // malloc(0) must still hand out distinct, non-null blocks.
  void* a = malloc(0);
  void* b = malloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  free(a);
  free(b);
  free(nullptr);
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);

  // realloc keeps the contents when it moves, and frees on size 0.
  auto* text = static_cast<char*>(malloc(100));
  memcpy(text, "kept", 5);
  // Growing from 100 to 5000 bytes may move the block, and the first five bytes ("kept" and its
  // terminator) must survive.
  text = static_cast<char*>(realloc(text, 5000));
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(realloc(text, 0), nullptr);

  // calloc zeroes a slot that was used before.
  void* dirty = malloc(256);
  memset(dirty, 0xFF, 256);
  free(dirty);
  // 16 × 16 = 256 bytes is the size of the block just filled with 0xFF and freed, so a reused slot
  // would expose any missing zeroing.
  auto* zeroed = static_cast<unsigned char*>(calloc(16, 16));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  free(zeroed);

  // The aligned forms report a bad or unservable alignment.
  // (Read at run time: a compiler refuses a constant bad alignment.)
  void* out = nullptr;
  volatile size_t not_a_power_of_two = 24;
  // 4 is a power of two but not a multiple of sizeof(void*) where pointers are 8 bytes, so EINVAL
  // comes from posix_memalign's own check.
  EXPECT_EQ(posix_memalign(&out, 4, 10), EINVAL);
  EXPECT_EQ(posix_memalign(&out, not_a_power_of_two, 10), EINVAL);
  errno = 0;
  EXPECT_EQ(aligned_alloc(not_a_power_of_two, 10), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // 2 MiB exceeds the 1 MiB alignment limit, so the result is ENOMEM rather than EINVAL.
  EXPECT_EQ(aligned_alloc(size_t{2} << 20, 10), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // memalign raises 24 to the next power of two: __builtin_clzll(24) is 59, and 1 << (64 − 59) is
  // 32.
  void* raised = memalign(not_a_power_of_two, 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raised) % 32, 0u);
  free(raised);
  // pvalloc rounds 0 to 0 and then replaces it with one whole page of 4096 bytes.
  void* page = pvalloc(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
  EXPECT_GE(malloc_usable_size(page), 4096u);
  free(page);
  errno = 0;
  // (SIZE_MAX / 2) × 4 overflows, so reallocarray fails before it ever calls Realloc.
  volatile size_t many = SIZE_MAX / 2;
  EXPECT_EQ(reallocarray(nullptr, many, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// The unchecked helpers return null where the checked forms would stop the process. The test
// expects the same for SizedAlignedAlloc with 10 and 2 MiB.
TEST(ShimTest, UncheckedHelpersReturnNullWhereMallocWouldEnd) {
  EXPECT_EQ(UncheckedMalloc(SIZE_MAX / 2), nullptr);
  EXPECT_EQ(UncheckedAlignedMalloc(SIZE_MAX / 2, 64), nullptr);
  void* block = UncheckedMalloc(32);
  EXPECT_TRUE(InMainRoot(block));
  UncheckedFree(block);
  EXPECT_EQ(shim::SizedAlignedAlloc(10, size_t{2} << 20), nullptr);
}

// A global is needed because the handler is a captureless lambda converted to std::new_handler.
int g_handler_calls = 0;

TEST(ShimTest, ReallocToZeroNeverCallsTheNewHandler) {
  // In new mode 1 the test expects realloc's null result for size 0 not to reach the handler. The
  // old mode and handler are restored afterwards for later tests.
  const int old_mode = win32::_set_new_mode(1);
  g_handler_calls = 0;
  std::new_handler old = std::set_new_handler([] { ++g_handler_calls; });
  void* block = malloc(10);
  EXPECT_EQ(realloc(block, 0), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
  std::set_new_handler(old);
  win32::_set_new_mode(old_mode);
}

// Recalloc asks for 10 × 50 = 500 bytes. Bytes up to the old usable size, which may exceed the 20
// requested, keep 0xAB, and every byte from there up to 500 must be zero.
TEST(ShimTest, RecallocZeroesOnlyBeyondTheOldUsableSize) {
  auto* block = static_cast<unsigned char*>(shim::Malloc(20));
  const size_t usable = shim::GetSizeEstimate(block);
  memset(block, 0xAB, usable);
  block = static_cast<unsigned char*>(shim::Recalloc(block, 10, 50));
  ASSERT_TRUE(InMainRoot(block));
  for (size_t i = 0; i < usable; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  for (size_t i = usable; i < 500; ++i) ASSERT_EQ(block[i], 0) << i;
  shim::Free(block);
}

// Four producer–consumer pairs each pass 5000 blocks. Every third block comes from new[] (16 to
// 915 bytes) and the rest from malloc (16 to 5015 bytes), and each is freed on the consumer thread
// by the matching form.
TEST(ShimTest, BlocksFreedOnOtherThreads) {
  const uint64_t before = Allocated();
  constexpr int kPairs = 4;
  constexpr int kBlocks = 5000;
  {
    // The inner scope frees these vectors, which also come from the main root, before the counter
    // is read again.
    std::vector<std::vector<std::atomic<void*>>> handoff(kPairs);
    for (auto& slots : handoff) {
      slots = std::vector<std::atomic<void*>>(kBlocks);
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
      threads.emplace_back([&handoff, p] {
        for (int i = 0; i < kBlocks; ++i) {
          void* block = (i % 3 == 0)
                            ? static_cast<void*>(new char[16 + i % 900])
                            : malloc(16 + i % 5000);
          handoff[p][i].store(block, std::memory_order_release);
        }
      });
      threads.emplace_back([&handoff, p] {
        for (int i = 0; i < kBlocks; ++i) {
          void* block;
          // The acquire load pairs with the producer's release store, and a slot left null means
          // the block has not been handed over yet.
          while (!(block = handoff[p][i].load(std::memory_order_acquire))) {
            std::this_thread::yield();
          }
          // abort stops the whole test from a worker thread, where a gtest assertion would stop
          // only this lambda.
          if (!InMainRoot(block)) abort();
          if (i % 3 == 0) {
            delete[] static_cast<char*>(block);
          } else {
            free(block);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Every block came back; what remains is the C library's own per-thread
  // records, which it keeps with the stacks of ended threads for reuse.
  EXPECT_LT(Allocated(), before + 16 * 1024);
  // CheckConsistency returns null when it finds no problem, otherwise a description that is
  // printed.
  const char* problem = GetAllocatorRoot()->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

using ShimDeathTest = testing::Test;

// Each misuse must end the process: a calloc whose count times size overflows, an alignment that
// is not a power of two given to AlignedMalloc (unlike aligned_alloc, which returns null), and
// freeing an address that is not a heap block.
TEST_F(ShimDeathTest, MisuseStops) {
  volatile size_t huge = SIZE_MAX / 4;
  static int not_from_the_heap = 0;
  void* volatile stray = &not_from_the_heap;
  // The block escapes through a volatile, so that the optimiser cannot drop
  // an allocation that is only freed.
  EXPECT_DEATH(
      {
        void* volatile block = calloc(huge, 8);
        free(block);
      },
      "");
  EXPECT_DEATH(shim::AlignedMalloc(100, 24), "");
  EXPECT_DEATH(free(stray), "");
}

// With an alignment of 16 the test expects the plain path's size estimate of 112 for a 100-byte
// request, and AlignedFree must accept the block.
TEST(ShimTest, AlignedMallocWithSmallAlignmentIsPlain) {
  void* block = shim::AlignedMalloc(100, 16);
  EXPECT_TRUE(InMainRoot(block));
  EXPECT_EQ(shim::GetSizeEstimate(block), 112u);
  shim::AlignedFree(block);
}

}  // namespace
}  // namespace corvane
