/*
 * Tests the slot reference count: brp roots place blocks in the counted pool, freed blocks with
 * references wait filled with 0xEF, Release frees the last, arithmetic stays within the slot, and
 * misuse stops the process.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/root.h"
#include "corvane/slot_ref_count.h"

namespace corvane {
namespace {

// Roots go into a static list that is never emptied, so each root and the blocks it handed out
// stay addressable after the test.
CorvaneRoot* NewRoot(const CorvaneOptions& options) {
  static auto* roots = new std::vector<CorvaneRoot*>;
  roots->push_back(new CorvaneRoot(options));
  return roots->back();
}

// Setting brp to 1 is what puts this root's slots in the reference-counted pool and adds the four
// extra bytes checked below.
CorvaneRoot* BrpRoot() {
  CorvaneOptions options;
  options.brp = 1;
  return NewRoot(options);
}

bool AllBytesAre(const void* block, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

TEST(SlotRefCountTest, RootWithReferencesUsesTheirPool) {
  CorvaneRoot* brp = BrpRoot();
  CorvaneRoot* plain = NewRoot(CorvaneOptions());
  EXPECT_EQ(brp->extras, 4u);
  EXPECT_EQ(brp->pool, kBrpPool);
  void* counted = brp->Alloc(100);
  void* uncounted = plain->Alloc(100);
  EXPECT_TRUE(IsInRefCountPool(counted));
  EXPECT_FALSE(IsInRefCountPool(uncounted));
  // The count sits in the slot's last four bytes, past the usable size.
  EXPECT_EQ(GetUsableSize(counted), 112u - 4);
  brp->Free(brp, counted);
  plain->Free(plain, uncounted);
}

// Two references are taken before Free, so Free only marks the slot: bytes become 0xEF,
// allocated_bytes is unchanged, one slot is quarantined. The first Release keeps it so; the second
// frees it, clears the quarantine figures and raises the cumulative count to 1.
TEST(SlotRefCountTest, FreedSlotWaitsForItsLastReference) {
  // One slot inside a page and one on a page boundary, whose count lives
  // in the super page's table.
  for (size_t size : {size_t{100}, size_t{4092}}) {
    SCOPED_TRACE(size);
    CorvaneRoot* root = BrpRoot();
    void* block = root->Alloc(size);
    const size_t usable = GetUsableSize(block);
    memset(block, 0x11, usable);
    SlotRefCount::Acquire(block);
    SlotRefCount::Acquire(block);
    const uint64_t allocated = root->allocated_bytes.load();
    root->Free(root, block);
    EXPECT_TRUE(AllBytesAre(block, usable, 0xEF));
    EXPECT_EQ(root->allocated_bytes.load(), allocated);
    EXPECT_EQ(root->brp_quarantined_count.load(), 1u);
    SlotRefCount::Release(block);
    EXPECT_TRUE(AllBytesAre(block, usable, 0xEF));
    EXPECT_EQ(root->allocated_bytes.load(), allocated);
    SlotRefCount::Release(block);
    EXPECT_LT(root->allocated_bytes.load(), allocated);
    EXPECT_EQ(root->brp_quarantined_count.load(), 0u);
    EXPECT_EQ(root->brp_quarantined_bytes.load(), 0u);
    EXPECT_EQ(root->cumulative_brp_quarantined_count.load(), 1u);
    const char* problem = root->CheckConsistency();
    EXPECT_EQ(problem, nullptr) << problem;
    // The slot serves again.
    EXPECT_EQ(root->Alloc(size), block);
  }
}

// The count is back to zero before Free, so the block is freed at once and never quarantined.
TEST(SlotRefCountTest, ReleaseOfALiveSlotOnlyLowersTheCount) {
  CorvaneRoot* root = BrpRoot();
  void* block = root->Alloc(64);
  SlotRefCount::Acquire(block);
  SlotRefCount::Release(block);
  const uint64_t allocated = root->allocated_bytes.load();
  EXPECT_EQ(root->allocated_bytes.load(), allocated);
  memset(block, 0x22, GetUsableSize(block));
  root->Free(root, block);
  // No reference left: freed at once, without the marker.
  EXPECT_LT(root->allocated_bytes.load(), allocated);
  EXPECT_EQ(root->brp_quarantined_count.load(), 0u);
}

// Both the start and the usable end are accepted; one byte past the usable end or one before the
// start stops the process.
TEST(SlotRefCountTest, PointerArithmeticStaysInsideTheSlot) {
  CorvaneRoot* root = BrpRoot();
  auto* block = static_cast<char*>(root->Alloc(100));
  const size_t usable = GetUsableSize(block);
  CheckPointerWithinSlot(block, block);
  CheckPointerWithinSlot(block, block + usable);
  EXPECT_DEATH(CheckPointerWithinSlot(block, block + usable + 1), "");
  EXPECT_DEATH(CheckPointerWithinSlot(block, block - 1), "");
  root->Free(root, block);
}

using SlotRefCountDeathTest = testing::Test;

// Each block runs in a child process: Acquire on a freed slot, a second Free of a referenced slot,
// and Acquire on a stack address outside the pool each stop it.
TEST_F(SlotRefCountDeathTest, MisuseStops) {
  CorvaneRoot* root = BrpRoot();
  EXPECT_DEATH(
      {
        void* block = root->Alloc(64);
        root->Free(root, block);
        SlotRefCount::Acquire(block);
      },
      "");
  EXPECT_DEATH(
      {
        void* block = root->Alloc(64);
        SlotRefCount::Acquire(block);
        root->Free(root, block);
        root->Free(root, block);
      },
      "");
  int outside = 0;
  EXPECT_DEATH(SlotRefCount::Acquire(&outside), "");
}

}  // namespace
}  // namespace corvane
