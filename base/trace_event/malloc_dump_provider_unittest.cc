/*
 * Exercises the malloc dump provider from end to end, and its helpers on their own. A provider
 * dump at each level of detail is checked for which allocator dumps exist, and for their
 * identifiers, entries and edges. PartitionStatsDumper and AccumulateHeapEntry are fed hand-built
 * statistics so that their naming and arithmetic can be checked exactly. Scalar reads back single
 * entries and gives an all-ones value for anything absent, so a missing dump never equals an
 * expected count.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/trace_event/malloc_dump_provider.h"
#include "base/trace_event/process_memory_dump.h"
#include "corvane/root.h"
#include "win32/kernel32/heap.h"
#include "win32/test/sanitizer.h"

namespace base::trace_event {
namespace {

// Every test dump shares one fixed token. Only the level of detail varies, and it decides which
// dumps the provider may write.
ProcessMemoryDump MakeDump(MemoryDumpLevelOfDetail level) {
  return ProcessMemoryDump(Token(7, 9), MemoryDumpArgs{level});
}

// Returns ~0 for a missing dump or entry, so the comparisons below fail rather than match 0. A
// string entry reads as its value_uint64, which AddString sets to 0.
uint64_t Scalar(const ProcessMemoryDump& pmd, const std::string& dump,
                const char* entry) {
  const MemoryAllocatorDump* found = pmd.GetAllocatorDump(dump);
  if (!found) return ~uint64_t{0};
  const MemoryAllocatorDump::Entry* value = found->FindEntry(entry);
  return value ? value->value_uint64 : ~uint64_t{0};
}

TEST(MallocDumpProviderTest, MetricsOffWritesNothing) {
  MallocDumpProvider provider;
  // Metrics start on, so they are turned off right after construction to reach the path that
  // writes nothing.
  provider.DisableMetrics();
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_TRUE(pmd.allocator_dumps().empty());
}

TEST(MallocDumpProviderTest, DetailedDumpReportsRootsBucketsAndHeap) {
  corvane::CorvaneRoot* root = corvane::GetAllocatorRoot();
  // Keeps a live 32-byte block so that the allocator partition has at least that much allocated to
  // report. The block is freed at the end.
  void* block = root->Alloc(32);
  // Adds a named partition of 48 bytes, which the detailed dump is expected to report under
  // leaked/LeakedSecurityObject with a size of exactly 48.
  corvane::AddNamedPartitionForTesting("0000abcd", 48);

  MallocDumpProvider provider;
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  for (const char* name :
       {"malloc", "malloc/allocated_objects", "malloc/partitions",
        "malloc/partitions/allocator", "malloc/partitions/leaked",
        "malloc/win_heap",
        "malloc/partitions/leaked/LeakedSecurityObject/0000abcd"}) {
    const MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
    ASSERT_NE(dump, nullptr) << name;
    // Each dump's guid must equal the identifier the process dump gives that name.
    EXPECT_EQ(dump->guid(), pmd.GetDumpId(name)) << name;
  }
  bool found_bucket = false;
  // Bucket dump names carry the slot size, so only the prefix is checked.
  for (const auto& [name, dump] : pmd.allocator_dumps()) {
    found_bucket |=
        name.starts_with("malloc/partitions/allocator/buckets/bucket_");
  }
  EXPECT_TRUE(found_bucket);
  EXPECT_GE(
      Scalar(pmd, "malloc/partitions/allocator", "allocated_objects_size"),
      32u);
  EXPECT_EQ(Scalar(pmd,
                   "malloc/partitions/leaked/LeakedSecurityObject/0000abcd",
                   "size"),
            48u);
  // The heap's bytes join the allocator's in the totals.
  EXPECT_EQ(Scalar(pmd, "malloc/allocated_objects", "size"),
            Scalar(pmd, "malloc/win_heap", "size") +
                Scalar(pmd, "malloc/partitions", "allocated_objects_size"));
  // The allocated_objects dump must have an edge whose target is the partitions dump.
  const auto& edge =
      pmd.allocator_dumps_edges().at(pmd.GetDumpId("malloc/allocated_objects"));
  EXPECT_EQ(edge.target, pmd.GetDumpId("malloc/partitions"));
  // The per-minute figures are expected even on a provider's first dump.
  EXPECT_NE(pmd.GetAllocatorDump("malloc")->FindEntry("syscalls_per_minute"),
            nullptr);
  corvane::CorvaneRoot::Free(root, block);
}

TEST(MallocDumpProviderTest, BackgroundDumpHasTotalsOnly) {
  MallocDumpProvider provider;
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kBackground);
  EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_NE(pmd.GetAllocatorDump("malloc"), nullptr);
  EXPECT_NE(pmd.GetAllocatorDump("malloc/partitions/allocator"), nullptr);
  // Background dumps skip the C run-time heap walk and all bucket and leaked-partition dumps, yet
  // still write the totals and the allocator partition.
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  for (const auto& [name, dump] : pmd.allocator_dumps()) {
    EXPECT_EQ(name.find("/buckets/"), std::string::npos) << name;
    EXPECT_EQ(name.find("/leaked/"), std::string::npos) << name;
  }
}

TEST(PartitionStatsDumperTest, DirectMapsAreNumberedAndBucketsBySlotSize) {
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  // The dumper is driven directly, without a provider, so its dump names can be checked exactly.
  PartitionStatsDumper dumper("malloc", &pmd);
  corvane::PartitionBucketMemoryStats bucket = {};
  bucket.is_valid = 1;
  bucket.bucket_slot_size = 32;
  bucket.resident_bytes = 4096;
  dumper.DumpBucketStats("allocator", bucket);
  // A direct-map bucket is named by a running counter rather than by its slot size. The counter
  // belongs to the dumper, so the third call, in another partition, gets directMap_2.
  bucket.is_direct_map = 1;
  dumper.DumpBucketStats("allocator", bucket);
  dumper.DumpBucketStats("leaked", bucket);
  // The first name shows slot size 32 written zero-padded to seven digits. Each dump's size is the
  // bucket's resident bytes.
  for (const char* name : {"malloc/partitions/allocator/buckets/bucket_0000032",
                           "malloc/partitions/allocator/buckets/directMap_1",
                           "malloc/partitions/leaked/buckets/directMap_2"}) {
    EXPECT_EQ(Scalar(pmd, name, "size"), 4096u) << name;
  }
}

TEST(PartitionStatsDumperTest, FragmentationAndWaste) {
  struct {
    uint64_t committed;
    uint64_t active;
    uint64_t wasted;
    uint64_t fragmentation;
  } cases[] = {
      {0, 0, 0, 0},
      {1000, 250, 750, 75},
      {100, 200, 0, 0},  // more active than committed
  };
  for (const auto& c : cases) {
    ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
    PartitionStatsDumper dumper("malloc", &pmd);
    corvane::PartitionMemoryStats stats = {};
    stats.total_committed_bytes = c.committed;
    stats.total_active_bytes = c.active;
    // With a thread cache present, its cached bytes become the size of a thread_cache child, and a
    // main_thread dump is written beside it.
    stats.has_thread_cache = 1;
    stats.all_thread_caches_stats.cached_bytes = 64;
    dumper.DumpTotals("allocator", stats);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "wasted"), c.wasted);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "fragmentation"),
              c.fragmentation);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator/thread_cache", "size"),
              64u);
    EXPECT_NE(pmd.GetAllocatorDump(
                  "malloc/partitions/allocator/thread_cache/main_thread"),
              nullptr);
    // The dumper's running total takes each partition's active bytes.
    EXPECT_EQ(dumper.total_active_bytes(), c.active);
  }
}

TEST(WinHeapInfoTest, BusyBlocksOutsideTheLastRegionCountAsCommitted) {
  // The stack array only supplies real addresses for the fake entries. Nothing is read from it.
  char arena[256];
  win32::PROCESS_HEAP_ENTRY region = {};
  region.lpData = arena + 64;
  region.cbData = 128;
  region.wFlags = win32::PROCESS_HEAP_REGION;
  region.Region.dwCommittedSize = 96;
  region.Region.dwUnCommittedSize = 32;
  win32::PROCESS_HEAP_ENTRY inside = {};
  inside.lpData = arena + 80;
  inside.cbData = 10;
  inside.cbOverhead = 6;
  inside.wFlags = win32::PROCESS_HEAP_ENTRY_BUSY;
  // The copy of the busy block sits before the region's start, so its bytes count as committed.
  win32::PROCESS_HEAP_ENTRY below = inside;
  below.lpData = arena;  // below the region's start
  win32::PROCESS_HEAP_ENTRY odd_region = region;
  odd_region.cbData = 200;  // not committed plus uncommitted

  WinHeapInfo info;
  uintptr_t last_region[2] = {0, 0};
  // Traced through the entries: the region adds 96 committed and 32 uncommitted and becomes the
  // last region. inside adds 10 allocated and one block. below adds 10 allocated, one block and 10
  // + 6 committed. The expected totals leave odd_region's 200 bytes counted as committed only.
  for (const auto& entry : {region, inside, below, odd_region})
    AccumulateHeapEntry(entry, &info, last_region);
  EXPECT_EQ(info.allocated_size, 20u);
  EXPECT_EQ(info.block_count, 2u);
  EXPECT_EQ(info.uncommitted_size, 32u);
  EXPECT_EQ(info.committed_size, 96u + 16u + 200u);

  // A sanitizer's allocator keeps the C library's heap figures empty.
  if (win32::test::kSanitizerAllocator) return;
  // Walks the real process heap as a rough check: it must hold some allocated bytes, and its
  // committed bytes must be at least its block count.
  const WinHeapInfo process_heap = GetWinHeapInfo(win32::GetProcessHeap());
  EXPECT_GT(process_heap.allocated_size, 0u);
  EXPECT_GE(process_heap.committed_size, process_heap.block_count);
}

}  // namespace
}  // namespace base::trace_event
