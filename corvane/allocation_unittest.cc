/*
 * Checks that the unchecked allocation calls return null and never run the new-handler, even with
 * the run time's new mode set to 1. It also checks that stack, static and C-heap addresses lie
 * outside the reference-count pool and are never judged to run outside a slot, and that a wrapping
 * range stops the process. The out-of-memory helpers must return when nothing is reserved or
 * registered.
 */
#include <cstdint>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "corvane/allocation.h"
#include "corvane/out_of_memory.h"
#include "corvane/slot_ref_count.h"
#include "win32/test/sanitizer.h"
#include "win32/ucrt/crt_heap.h"

namespace corvane {
namespace {

// Counts calls to the new-handler, which must stay at zero.
int g_handler_calls = 0;
void CountingHandler() { ++g_handler_calls; }

TEST(AllocationTest, UncheckedAllocationsReturnNullInsteadOfEnding) {
  if (win32::test::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an "
                    "impossible size instead of failing the call";
  // Not even the run time's new mode sends them to the new-handler.
  const int previous_mode = win32::_set_new_mode(1);
  const std::new_handler previous_handler =
      std::set_new_handler(&CountingHandler);
  g_handler_calls = 0;
  void* block = UncheckedMalloc(64);
  ASSERT_NE(block, nullptr);
  UncheckedFree(block);
  block = UncheckedAlignedMalloc(100, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  UncheckedFree(block);
  // SIZE_MAX - 16 fits in neither heap, so both unchecked forms must fail softly.
  EXPECT_EQ(UncheckedMalloc(SIZE_MAX - 16), nullptr);
  EXPECT_EQ(UncheckedAlignedMalloc(SIZE_MAX - 16, 64), nullptr);
  // 3 is not a power of two, so the call returns null before reaching any heap.
  EXPECT_EQ(UncheckedAlignedMalloc(16, 3), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
  std::set_new_handler(previous_handler);
  win32::_set_new_mode(previous_mode);
}

TEST(SlotRefCountTest, NoRealAddressIsInThePool) {
  int on_stack = 0;
  static int in_data = 0;
  void* on_heap = std::malloc(8);
  for (const void* p :
       {static_cast<const void*>(&on_stack), static_cast<const void*>(&in_data),
        static_cast<const void*>(on_heap)}) {
    EXPECT_FALSE(IsInRefCountPool(p));
    EXPECT_FALSE(IsRangeOutsideSlot(p, 1 << 20));
  }
  std::free(on_heap);
  // Repeated calls return at once, so this only makes sure brp_base is set.
  InitAddressPools();
  EXPECT_TRUE(IsInRefCountPool(reinterpret_cast<void*>(g_pools.brp_base + 16)));
}

TEST(SlotRefCountDeathTest, WrappingRangeStops) {
  int x = 0;
  // SIZE_MAX bytes from any real address wraps around the address space.
  EXPECT_DEATH(IsRangeOutsideSlot(&x, SIZE_MAX), "");
}

TEST(OutOfMemoryTest, NoReservationAndNoRegisteredProcess) {
  EXPECT_FALSE(ReleaseReservedAddressSpace());
  CallOutOfMemoryHook(100);
  TerminateRegisteredProcess();
}

}  // namespace
}  // namespace corvane
