#include "corvane/allocation.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "corvane/out_of_memory.h"
#include "corvane/slot_ref_count.h"
#include "win32/test/sanitizer.h"

namespace corvane {
namespace {

TEST(AllocationTest, UncheckedAllocationsReturnNullInsteadOfEnding) {
  if (win32::test::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an "
                    "impossible size instead of failing the call";
  void* block = UncheckedMalloc(64);
  ASSERT_NE(block, nullptr);
  UncheckedFree(block);
  EXPECT_EQ(UncheckedMalloc(SIZE_MAX - 16), nullptr);
  EXPECT_EQ(UncheckedAlignedMalloc(SIZE_MAX - 16, 64), nullptr);
  EXPECT_EQ(UncheckedAlignedMalloc(16, 3), nullptr);
}

TEST(AllocationTest, AlignedBlocksAreAligned) {
  for (size_t alignment : {8u, 16u, 64u, 4096u}) {
    void* block = _aligned_malloc(100, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    _aligned_free(block);
  }
}

int g_handler_calls = 0;
void CountingHandler() {
  if (++g_handler_calls == 3) std::set_new_handler(nullptr);
}

TEST(AllocationTest, AlignedMallocRetriesThroughTheNewHandler) {
  if (win32::test::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an "
                    "impossible size instead of failing the call";
  g_handler_calls = 0;
  std::set_new_handler(&CountingHandler);
  EXPECT_EQ(_aligned_malloc(SIZE_MAX - 16, 64), nullptr);
  EXPECT_EQ(g_handler_calls, 3);
  std::set_new_handler(nullptr);
}

TEST(AllocationTest, NewMode) {
  int previous = _set_new_mode(1);
  EXPECT_EQ(_query_new_mode(), 1);
  EXPECT_EQ(_set_new_mode(previous), 1);
}

TEST(SlotRefCountTest, NoRealAddressIsInThePool) {
  int on_stack = 0;
  static int in_data = 0;
  void* on_heap = std::malloc(8);
  for (const void* p : {static_cast<const void*>(&on_stack),
                        static_cast<const void*>(&in_data),
                        static_cast<const void*>(on_heap)}) {
    EXPECT_FALSE(IsInRefCountPool(p));
    EXPECT_FALSE(IsRangeOutsideSlot(p, 1 << 20));
  }
  std::free(on_heap);
  EXPECT_TRUE(IsInRefCountPool(reinterpret_cast<void*>(kRefCountPoolBase + 16)));
}

TEST(SlotRefCountDeathTest, WrappingRangeStops) {
  int x = 0;
  EXPECT_DEATH(IsRangeOutsideSlot(&x, SIZE_MAX), "");
}

TEST(OutOfMemoryTest, NoReservationAndNoRegisteredProcess) {
  EXPECT_FALSE(ReleaseReservedAddressSpace());
  CallOutOfMemoryHook(100);
  TerminateRegisteredProcess();
}

TEST(ThreadStackRegistryTest, AddAndRemove) {
  size_t before = ThreadStackRegistry::CountForTesting();
  ThreadStackRegistry::AddCurrentThread();
  ThreadStackRegistry::AddCurrentThread();
  EXPECT_EQ(ThreadStackRegistry::CountForTesting(), before + 1);
  ThreadStackRegistry::RemoveCurrentThread();
  EXPECT_EQ(ThreadStackRegistry::CountForTesting(), before);
}

}  // namespace
}  // namespace corvane
