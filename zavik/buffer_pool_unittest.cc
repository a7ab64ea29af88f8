/*
 * Tests the block allocator's free list, including a corrupt link and too many blocks. It also
 * covers the buffer pool's checks on added buffers, fragment lookup, block allocation by size and
 * the bound on waiters.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/buffer_pool.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

TEST(BlockAllocatorTest, HandsOutEveryBlockButTheFirst) {
  alignas(8) uint8_t region[8 * 64];
  BlockAllocator allocator({region, sizeof(region)}, 64);
  allocator.InitializeRegion();
  std::vector<void*> blocks;
  // Freshly initialized blocks come out in order, 1 through 7, because block 0 holds the head.
  for (int i = 1; i <= 7; ++i) {
    void* block = allocator.Allocate();
    ASSERT_EQ(block, region + i * 64);
    blocks.push_back(block);
  }
  // After all seven, the head links to block 0, which means empty.
  EXPECT_EQ(allocator.Allocate(), nullptr);
  ASSERT_TRUE(allocator.Free(region + 3 * 64));
  // A freed block goes to the front of the list and is handed out next.
  EXPECT_EQ(allocator.Allocate(), region + 3 * 64);

  // Block 0 and index 8 lie outside 1..7, and an address 8 bytes into block 3 is not a block
  // start.
  EXPECT_FALSE(allocator.Free(region));
  EXPECT_FALSE(allocator.Free(region + 8 * 64));
  EXPECT_FALSE(allocator.Free(region + 3 * 64 + 8));  // Inside a block.
}

TEST(BlockAllocatorTest, CorruptFreeListStaysInside) {
  alignas(8) uint8_t region[4 * 64];
  BlockAllocator allocator({region, sizeof(region)}, 64);
  allocator.InitializeRegion();
  // Block 1, the first free block, links far past the region.
  const uint32_t corrupt = 0x7000u << 16;
  std::memcpy(region + 64, &corrupt, 4);
  // Block 1's link gives 1 + 1 + 0x7000, far past block 3, so Allocate refuses it.
  EXPECT_EQ(allocator.Allocate(), nullptr);
}

TEST(BlockAllocatorDeathTest, TooManyBlocks) {
  // 32768 blocks of 8 bytes exceed the 32767 that int16_t indices allow, so the constructor's
  // CHECK fails.
  std::vector<uint8_t> region(32768 * 8);
  EXPECT_DEATH(BlockAllocator({region.data(), region.size()}, 8), "");
}

class BufferPoolTest : public ::testing::Test {
 protected:
  DriverMemoryMapping Map(size_t size) {
    DriverMemory memory(driver_.driver(), size);
    return memory.Map();
  }
  test::TestDriver driver_;
};

TEST_F(BufferPoolTest, AddBlockBufferChecks) {
  BufferPool pool;
  DriverMemoryMapping mapping = Map(4096);
  auto bytes = mapping.bytes();
  const BlockAllocator a64(bytes.first(1024), 64);
  const BlockAllocator b64(bytes.subspan(1024, 1024), 64);
  const BlockAllocator a96(bytes.first(960), 96);
  const BlockAllocator past({bytes.data() + 3072, 1025}, 64);
  // Two allocators of size 64 in one buffer are refused, 96 is not a power of two, and past ends
  // at 3072 + 1025 = 4097, one byte beyond the mapping.
  EXPECT_FALSE(pool.AddBlockBuffer(1, Map(4096), {{a64, b64}}));
  EXPECT_FALSE(pool.AddBlockBuffer(1, Map(4096), {{a96}}));
  EXPECT_FALSE(pool.AddBlockBuffer(1, std::move(mapping), {{past}}));
}

TEST_F(BufferPoolTest, FragmentsAndBlocks) {
  BufferPool pool;
  DriverMemoryMapping mapping = Map(4096);
  auto bytes = mapping.bytes();
  const BlockAllocator small(bytes.first(1024), 64);
  const BlockAllocator large(bytes.subspan(1024, 2048), 256);
  small.InitializeRegion();
  large.InitializeRegion();

  const FragmentDescriptor wanted{5, 0, 64};
  // Buffer 5 is not added yet, so its descriptor is pending.
  EXPECT_TRUE(pool.GetFragment(wanted).is_pending());
  int waited = 0;
  pool.WaitForBufferAsync(5, [&] { ++waited; });
  pool.WaitForBufferAsync(6, [&] { waited += 100; });
  ASSERT_TRUE(pool.AddBlockBuffer(5, std::move(mapping), {{small, large}}));
  // Only buffer 5's waiter ran; buffer 6's stays queued.
  EXPECT_EQ(waited, 1);
  EXPECT_FALSE(pool.AddBlockBuffer(5, Map(64), {}));

  EXPECT_TRUE(pool.GetFragment(wanted).is_addressable());
  EXPECT_TRUE(pool.GetFragment({5, 4096 - 32, 64}).is_null());
  EXPECT_TRUE(pool.GetFragment({}).is_null());

  const Fragment block = pool.AllocateBlock(100);
  ASSERT_TRUE(block.is_addressable());
  EXPECT_EQ(block.size(), 256u);
  // 100 rounds up to the 256-byte pool. The large region starts at 1024 and its block 0 holds the
  // head, so the first block is at 1024 + 256.
  EXPECT_EQ(block.offset(), 1024u + 256u);
  EXPECT_TRUE(pool.FreeBlock(block));
  EXPECT_TRUE(pool.AllocateBlock(4096).is_null());
  // The 64-byte region has 16 blocks, of which 15 are usable.
  EXPECT_EQ(pool.GetTotalBlockCapacity(64), 15u * 64);
  EXPECT_EQ(pool.GetTotalBlockCapacity(128), 0u);

  pool.DropWaiters();
  // Dropping buffer 6's waiter destroys it without running it.
  EXPECT_EQ(waited, 1);
}

// Waiters for buffers that never come are bounded across ids: one past the
// bound is refused and destroyed unrun, and room comes back as buffers
// arrive or the waiters are dropped.
TEST_F(BufferPoolTest, WaitersAreBounded) {
  BufferPool pool;
  int run = 0;
  for (size_t i = 0; i < BufferPool::kMaxWaiters; ++i) {
    // Waiters alternate between ids 100 and 101, so each id holds half.
    ASSERT_TRUE(pool.WaitForBufferAsync(100 + i % 2, [&] { ++run; }));
  }
  auto refused_token = std::make_shared<int>(0);
  EXPECT_FALSE(pool.WaitForBufferAsync(7, [&, refused_token] { ++run; }));
  // A use_count of 1 means only the test holds the token, so the refused lambda's copy is gone.
  EXPECT_EQ(refused_token.use_count(), 1);  // Destroyed, not kept.
  EXPECT_EQ(pool.num_refused_waiters(), 1u);
  EXPECT_EQ(run, 0);

  // A buffer that is present is no wait, bound or not.
  ASSERT_TRUE(pool.AddBlockBuffer(3, Map(4096), {}));
  EXPECT_TRUE(pool.WaitForBufferAsync(3, [&] { run += 1000; }));
  EXPECT_EQ(run, 1000);

  // Half the waiters run as their buffer arrives, and as many fit again.
  ASSERT_TRUE(pool.AddBlockBuffer(100, Map(4096), {}));
  // Adding buffer 100 runs its 32768 waiters and frees their slots.
  EXPECT_EQ(run, 1000 + static_cast<int>(BufferPool::kMaxWaiters / 2));
  EXPECT_TRUE(pool.WaitForBufferAsync(7, [] {}));
  pool.DropWaiters();
  // After DropWaiters the whole bound is available again.
  for (size_t i = 0; i < BufferPool::kMaxWaiters; ++i)
    ASSERT_TRUE(pool.WaitForBufferAsync(8, [] {}));
  EXPECT_FALSE(pool.WaitForBufferAsync(8, [] {}));
}

}  // namespace
}  // namespace zavik
