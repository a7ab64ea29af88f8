/*
 * Checks that aligned blocks start on each requested boundary and can be written in full, and that
 * an impossible size kills the process.
 */
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "base/memory/aligned_memory.h"

namespace base {
namespace {

TEST(AlignedMemoryTest, BlocksHonourTheirAlignment) {
  for (size_t alignment : {16u, 64u, 4096u}) {
    void* block = AlignedAllocOrDie(100, alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    memset(block, 0xAB, 100);
    AlignedFree(block);
  }
}

TEST(AlignedMemoryTest, NoMemoryStopsTheProcess) {
  // Half the address range is expected to be refused, so the CHECK inside AlignedAllocOrDie has to
  // fire.
  EXPECT_DEATH(AlignedAllocOrDie(SIZE_MAX / 2, 64), "");
}

}  // namespace
}  // namespace base
