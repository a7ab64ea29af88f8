/*
 * Tests the scheduler-loop quarantine, whose branches hold freed slots, still counted as allocated
 * and filled with kQuarantineZapByte, until capacity, a purge or a reconfiguration releases them.
 * Helpers make roots that are never destroyed, build an enabled, zapping config of a given
 * capacity, and hand a fresh allocation to a branch the way a free would. The tests cover the
 * bucket index limit derived from a slot size bound, the root's and quarantine_stats' byte and
 * count figures, eviction on insert, misses for oversized or unbucketed slots, scope-only thread
 * branches and the reference-count path that quarantines a slot on its last release.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/quarantine.h"
#include "corvane/root.h"
#include "corvane/slot_ref_count.h"
#include "corvane/thread_cache.h"

namespace corvane {
namespace {

// Roots go into a leaked static vector and are never deleted, so each root and its pages outlive
// the test that made it.
CorvaneRoot* NewRoot(const CorvaneOptions& options) {
  static auto* roots = new std::vector<CorvaneRoot*>;
  roots->push_back(new CorvaneRoot(options));
  return roots->back();
}

// Only enabled, zap and capacity are set; every other field, such as slot_size_bound or
// scope_only, keeps the config's default.
SchedulerLoopQuarantineConfig Enabled(uint64_t capacity) {
  SchedulerLoopQuarantineConfig config;
  config.enabled = 1;
  config.zap = 1;
  config.capacity = capacity;
  return config;
}

CorvaneRoot* GlobalQuarantineRoot(uint64_t capacity) {
  CorvaneOptions options;
  options.global_quarantine = Enabled(capacity);
  return NewRoot(options);
}

// Allocates a block and hands it to |branch| as a free would.
void* AllocAndQuarantine(CorvaneRoot* root, SchedulerLoopQuarantineBranch& b,
                         size_t size) {
  void* block = root->Alloc(size);
  const auto slot = reinterpret_cast<uintptr_t>(block);
  // The span and bucket are looked up from the address and the bucket's slot size is passed, so a
  // 1000-byte request is quarantined and accounted as its 1024-byte slot.
  SlotSpanRecord* span = SpanFromAddress(slot, root->pool);
  b.Quarantine(slot, span, root->BucketIndexOf(span->bucket),
               span->bucket->slot_size);
  return block;
}

// Checks every one of |size| bytes; a size of 0 gives true.
bool AllBytesAre(const void* block, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Each case pairs a bound with the expected limit: the limit steps up by one just past a slot
// size, so 16 gives 0 and 17 gives 1, 256 gives 15 and 257 gives 16.
TEST(QuarantineTest, BucketIndexLimitFromTheSlotSizeBound) {
  const struct {
    uint64_t bound;
    uint16_t limit;
  } cases[] = {{0, 0},    {16, 0},   {17, 1},   {256, 15},
               {257, 16}, {512, 23}, {513, 24}, {983040, 110}};
  for (const auto& c : cases) {
    EXPECT_EQ(QuarantineBucketIndexLimit(c.bound), c.limit) << c.bound;
  }
  // A bound above 983040, the largest in the table, stops the process; the empty pattern accepts
  // any death message.
  EXPECT_DEATH(QuarantineBucketIndexLimit(983041), "");
  EXPECT_DEATH(QuarantineBucketIndexLimit(1 << 20), "");
}

TEST(QuarantineTest, HeldSlotsStayAllocatedAndPoisoned) {
  CorvaneRoot* root = GlobalQuarantineRoot(100000);
  const uint64_t before = root->allocated_bytes.load();
  void* block = AllocAndQuarantine(root, root->global_quarantine, 1000);
  EXPECT_EQ(root->global_quarantine.size(), 1u);
  // The held slot stays in allocated_bytes at its full 1024-byte slot size, and the zap covers the
  // whole slot, not just the 1000 requested bytes.
  EXPECT_EQ(root->allocated_bytes.load(), before + 1024);
  EXPECT_TRUE(AllBytesAre(block, 1024, kQuarantineZapByte));
  EXPECT_EQ(root->quarantine_stats.current_count.load(), 1u);
  EXPECT_EQ(root->quarantine_stats.current_bytes.load(), 1024u);
  // Purge(0) empties the branch: the slot is freed for real, current figures drop to zero while
  // cumulative_count keeps the one insertion.
  root->global_quarantine.Purge(0);
  EXPECT_EQ(root->global_quarantine.size(), 0u);
  EXPECT_EQ(root->allocated_bytes.load(), before);
  EXPECT_EQ(root->quarantine_stats.current_count.load(), 0u);
  EXPECT_EQ(root->quarantine_stats.cumulative_count.load(), 1u);
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

TEST(QuarantineTest, SlotLargerThanTheCapacityIsFreedAndMissed) {
  CorvaneRoot* root = GlobalQuarantineRoot(1000);
  const uint64_t before = root->allocated_bytes.load();
  // A capacity of 1000 cannot hold a slot of at least 2000 bytes, so the slot is freed at once and
  // counted in miss_count instead of held.
  AllocAndQuarantine(root, root->global_quarantine, 2000);
  EXPECT_EQ(root->global_quarantine.size(), 0u);
  EXPECT_EQ(root->quarantine_stats.miss_count.load(), 1u);
  EXPECT_EQ(root->allocated_bytes.load(), before);
}

TEST(QuarantineTest, InsertionEvictsUntilItFits) {
  CorvaneRoot* root = GlobalQuarantineRoot(4096);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(AllocAndQuarantine(root, root->global_quarantine, 1024));
  }
  // Four 1024-byte slots exactly fill the 4096-byte capacity.
  EXPECT_EQ(root->global_quarantine.total(), 4096u);
  const uint64_t full = root->allocated_bytes.load();
  // The fifth block is allocated before it is quarantined so that |full| plus 1024 is the peak;
  // afterwards allocated_bytes is back at |full|, which shows one older slot was freed to make
  // room.
  void* fifth = root->Alloc(1024);
  EXPECT_EQ(root->allocated_bytes.load(), full + 1024);
  const auto slot = reinterpret_cast<uintptr_t>(fifth);
  SlotSpanRecord* span = SpanFromAddress(slot, root->pool);
  root->global_quarantine.Quarantine(slot, span,
                                     root->BucketIndexOf(span->bucket), 1024);
  EXPECT_EQ(root->global_quarantine.size(), 4u);
  EXPECT_EQ(root->global_quarantine.total(), 4096u);
  EXPECT_EQ(root->allocated_bytes.load(), full);
  EXPECT_EQ(root->quarantine_stats.current_bytes.load(), 4096u);
  // Five insertions in total, although the branch holds only four.
  EXPECT_EQ(root->quarantine_stats.cumulative_count.load(), 5u);
}

TEST(QuarantineTest, SlotSizeBoundDecides) {
  // Eight MiB of capacity leaves the slot size bound, not the capacity, to decide which slot is
  // held.
  CorvaneRoot* root = GlobalQuarantineRoot(uint64_t{8} << 20);
  AllocAndQuarantine(root, root->global_quarantine, 983040);
  EXPECT_EQ(root->global_quarantine.size(), 1u);
  // A direct map is never held.
  AllocAndQuarantine(root, root->global_quarantine, 983041);
  EXPECT_EQ(root->global_quarantine.size(), 1u);
  root->global_quarantine.Purge(0);
}

TEST(QuarantineTest, ReconfiguringEmptiesTheBranch) {
  CorvaneRoot* root = GlobalQuarantineRoot(100000);
  const uint64_t before = root->allocated_bytes.load();
  for (int i = 0; i < 5; ++i) {
    AllocAndQuarantine(root, root->global_quarantine, 100);
  }
  // Configuring a branch that holds five slots frees them all, returning allocated_bytes to its
  // starting value.
  root->global_quarantine.Configure(&root->quarantine_stats, Enabled(50000));
  EXPECT_EQ(root->global_quarantine.size(), 0u);
  EXPECT_EQ(root->allocated_bytes.load(), before);
  SchedulerLoopQuarantineConfig bad = Enabled(50000);
  // A bound of 1 << 20 is past the 983040 that the limit test shows is the highest accepted, so
  // Configure stops the process.
  bad.slot_size_bound = 1 << 20;
  EXPECT_DEATH(root->global_quarantine.Configure(&root->quarantine_stats, bad),
               "");
}

// The thread cache uses index 2, and the thread quarantine is scope-only, so the branch holds
// slots only between EnterScope and the matching LeaveScope.
TEST(QuarantineTest, ScopeOnlyBranchHoldsInsideTaskScopes) {
  CorvaneOptions options;
  options.thread_cache = 1;
  options.thread_cache_index = 2;
  options.thread_quarantine = Enabled(100000);
  options.thread_quarantine.scope_only = 1;
  CorvaneRoot* root = NewRoot(options);
  std::thread([root] {
    root->Free(root, root->Alloc(16));  // Makes the thread's cache.
    ThreadCache* cache = ThreadCache::Current(2);
    ASSERT_NE(cache, nullptr);
    SchedulerLoopQuarantineBranch& branch = cache->quarantine;
    EXPECT_TRUE(branch.paused());
    // Outside any scope the paused branch frees the slot at once rather than holding it.
    AllocAndQuarantine(root, branch, 1000);
    EXPECT_EQ(branch.size(), 0u);
    // Scopes nest by count: two enters need two leaves before the branch pauses again.
    branch.EnterScope();
    branch.EnterScope();
    EXPECT_FALSE(branch.paused());
    void* small = AllocAndQuarantine(root, branch, 100);
    AllocAndQuarantine(root, branch, 1000);
    EXPECT_EQ(branch.size(), 2u);
    // Leaving the inner scope neither purges nor pauses.
    branch.LeaveScope();
    EXPECT_EQ(branch.size(), 2u);
    // The outermost scope's end purges: the small slot into the cache.
    const uint64_t cached = cache->cached_bytes;
    branch.LeaveScope();
    EXPECT_EQ(branch.size(), 0u);
    EXPECT_TRUE(branch.paused());
    // Only the 100-byte request's 112-byte slot lands in the cache, at the head of bucket 6; the
    // 1000-byte slot does not add to cached_bytes.
    EXPECT_EQ(cache->cached_bytes, cached + 112);
    EXPECT_EQ(cache->buckets[6].head, reinterpret_cast<uintptr_t>(small));
  }).join();
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

TEST(QuarantineTest, LastReferenceOfAMarkedSlotEntersTheQuarantine) {
  CorvaneOptions options;
  options.brp = 1;
  options.global_quarantine = Enabled(100000);
  CorvaneRoot* root = NewRoot(options);
  void* block = root->Alloc(200);
  // The extra reference keeps the slot alive past Free; the last Release decides what happens to
  // it.
  SlotRefCount::Acquire(block);
  root->Free(root, block);
  const auto slot = reinterpret_cast<uintptr_t>(block);
  const size_t slot_size = SpanFromAddress(slot, root->pool)->bucket->slot_size;
  // Setting kRefCountToQuarantine on the slot's count word makes the final Release send the slot
  // into the global quarantine, not count it in brp_quarantined_count.
  root->RefCountOf(slot, slot_size)->fetch_or(kRefCountToQuarantine);
  SlotRefCount::Release(block);
  EXPECT_EQ(root->global_quarantine.size(), 1u);
  EXPECT_EQ(root->brp_quarantined_count.load(), 0u);
  EXPECT_TRUE(AllBytesAre(block, slot_size, kQuarantineZapByte));
  root->global_quarantine.Purge(0);
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

}  // namespace
}  // namespace corvane
