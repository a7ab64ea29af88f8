#include <gtest/gtest.h>

#include "corvane/address_pools.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "corvane/slot_ref_count.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/test/sanitizer.h"

namespace corvane {
namespace {

constexpr uintptr_t kLowLimit = 0x100100000;

TEST(AddressPoolsTest, PoolsAreAlignedAndClassifyAddresses) {
  InitAddressPools();
  const uintptr_t regular = g_pools.regular_base;
  EXPECT_EQ(regular % (2 * kPoolSize), 0u);
  EXPECT_EQ(g_pools.brp_base, regular + kPoolSize);
  const struct {
    uintptr_t address;
    PoolHandle pool;
  } cases[] = {
      {regular, kRegularPool},         {regular + kPoolSize - 1, kRegularPool},
      {regular + kPoolSize, kBrpPool}, {regular + 2 * kPoolSize, kNoPool},
      {regular - 1, kNoPool},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPoolOfAddress(c.address), c.pool) << std::hex << c.address;
    EXPECT_EQ(IsInRegularOrBrpPool(c.address), c.pool != kNoPool);
  }
  // The metadata of unit k of each pool lies in the k-th 2 MiB slice of
  // the metadata reservation.
  const uintptr_t unit = 5 * kSuperPageSize;
  EXPECT_EQ(regular + unit + g_pools.metadata_offset[kRegularPool],
            g_pools.metadata_base + unit + 4096);
  EXPECT_EQ(g_pools.brp_base + unit + g_pools.metadata_offset[kBrpPool],
            g_pools.metadata_base + unit + 12288);
}

TEST(AddressPoolsTest, TheLowAddressSpaceIsBlocked) {
  InitAddressPools();
  if (win32::test::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's shadow memory lies low";
  EXPECT_EQ(g_pools.blocked_up_to, kLowLimit);
  win32::MEMORY_BASIC_INFORMATION info;
  for (uintptr_t address :
       {uintptr_t{0x10000}, uintptr_t{0x7FFE0000}, kLowLimit - 4096}) {
    ASSERT_EQ(win32::VirtualQuery(reinterpret_cast<void*>(address), &info,
                                  sizeof(info)),
              sizeof(info));
    EXPECT_EQ(info.State, win32::MEM_RESERVE) << std::hex << address;
  }
  // The null page stays unmapped.
  ASSERT_EQ(win32::VirtualQuery(nullptr, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, win32::MEM_FREE);
}

TEST(AddressPoolsTest, ReservePrefersTheAskedPlaceThenFirstFit) {
  InitAddressPools();
  // Units near the end of the regular pool, far from any root's use.
  const uintptr_t preferred = g_pools.regular_base + 8000 * kSuperPageSize;
  EXPECT_EQ(
      AddressPoolManager::Reserve(kRegularPool, preferred, kSuperPageSize),
      preferred);
  const uintptr_t fallback =
      AddressPoolManager::Reserve(kRegularPool, preferred, kSuperPageSize);
  EXPECT_NE(fallback, 0u);
  EXPECT_NE(fallback, preferred);
  // Releasing a run below the hint moves the hint down to it.
  const size_t hint = AddressPoolManager::HintForTesting(kRegularPool);
  const size_t fallback_unit =
      (fallback - g_pools.regular_base) / kSuperPageSize;
  EXPECT_LT(fallback_unit, hint);
  AddressPoolManager::Release(kRegularPool, fallback, kSuperPageSize);
  EXPECT_EQ(AddressPoolManager::HintForTesting(kRegularPool), fallback_unit);
  AddressPoolManager::Release(kRegularPool, preferred, kSuperPageSize);
  // A run longer than the pool fits nowhere.
  EXPECT_EQ(
      AddressPoolManager::Reserve(kRegularPool, 0, kPoolSize + kSuperPageSize),
      0u);
}

TEST(AddressPoolsTest, RangesInsideSlots) {
  CorvaneRoot* root = GetInternalAllocatorRoot();
  auto* block = static_cast<char*>(root->Alloc(100));  // A 112-byte slot.
  EXPECT_FALSE(IsRangeOutsideSlot(block, 112));
  EXPECT_TRUE(IsRangeOutsideSlot(block, 113));
  EXPECT_FALSE(IsRangeOutsideSlot(block + 100, 12));
  EXPECT_FALSE(IsRangeOutsideSlot(block, 0));
  uintptr_t start;
  size_t size;
  GetSlotStartAndSize(reinterpret_cast<uintptr_t>(block) + 50, kRegularPool,
                      &start, &size);
  EXPECT_EQ(start, reinterpret_cast<uintptr_t>(block));
  EXPECT_EQ(size, 112u);
  // A direct map's usable end is its requested size, also seen from a later
  // 2 MiB unit of its reservation.
  auto* direct = static_cast<char*>(root->Alloc(3000000));
  EXPECT_FALSE(IsRangeOutsideSlot(direct + 2500000, 500000));
  EXPECT_TRUE(IsRangeOutsideSlot(direct + 2500000, 500001));
  int on_stack = 0;
  EXPECT_FALSE(IsRangeOutsideSlot(&on_stack, 1 << 20));
  CorvaneRoot::Free(root, direct);
  CorvaneRoot::Free(root, block);
}

TEST(AddressPoolsDeathTest, AnAddressInNoSpanStops) {
  CorvaneRoot* root = GetInternalAllocatorRoot();
  void* block = root->Alloc(16);
  // The last partition page of a super page never holds a span.
  const uintptr_t last =
      (reinterpret_cast<uintptr_t>(block) | (kSuperPageSize - 1)) - 100;
  uintptr_t start;
  size_t size;
  EXPECT_DEATH(GetSlotStartAndSize(last, kRegularPool, &start, &size), "");
}

}  // namespace
}  // namespace corvane
