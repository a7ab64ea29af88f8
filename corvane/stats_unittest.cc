/*
 * Checks DumpStats against allocations of known size, through a dumper that records every call:
 * bucket and total figures for small, full and direct-mapped blocks, discardable and decommittable
 * bytes of a 12 KiB class, thread-cache and quarantine totals, and the named-partition registry.
 * Roots live in a static list, so they outlive their tests.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "corvane/stats.h"

namespace corvane {
namespace {

// Keeps the partition name of every totals and bucket call in call order, alongside the records
// themselves.
class RecordingDumper : public PartitionStatsDumper {
 public:
  void DumpTotals(std::string_view name,
                  const PartitionMemoryStats& stats) override {
    names.emplace_back(name);
    totals.push_back(stats);
  }
  void DumpBucketStats(std::string_view name,
                       const PartitionBucketMemoryStats& stats) override {
    names.emplace_back(name);
    buckets.push_back(stats);
  }
  void DumpLeakedObjects(std::string_view name, uint64_t value) override {
    leaked.emplace_back(std::string(name), value);
  }

  // The first recorded bucket with this slot size and direct-map flag, or null when none matches.
  const PartitionBucketMemoryStats* Bucket(uint32_t slot_size,
                                           bool direct_map = false) const {
    for (const auto& b : buckets) {
      if (b.bucket_slot_size == slot_size && b.is_direct_map == direct_map) {
        return &b;
      }
    }
    return nullptr;
  }

  std::vector<std::string> names;
  std::vector<PartitionMemoryStats> totals;
  std::vector<PartitionBucketMemoryStats> buckets;
  std::vector<std::pair<std::string, uint64_t>> leaked;
};

CorvaneRoot* NewRoot(const CorvaneOptions& options = CorvaneOptions()) {
  static auto* roots = new std::vector<CorvaneRoot*>;
  roots->push_back(new CorvaneRoot(options));
  return roots->back();
}

TEST(StatsTest, KnownAllocationsGiveTheirFigures) {
  CorvaneRoot* root = NewRoot();
  std::vector<void*> small;
  // Three 100-byte requests land in the 112-byte class, in one span that is neither full nor
  // empty.
  for (int i = 0; i < 3; ++i) small.push_back(root->Alloc(100));
  // Fill one span of the 8 KiB class completely.
  const size_t full_index = root->BucketIndexForRawSize(8192);
  const uint32_t slots = root->buckets[full_index].SlotsPerSpan();
  std::vector<void*> full;
  for (uint32_t i = 0; i < slots; ++i) full.push_back(root->Alloc(8192));
  // A 3 MiB request is direct-mapped; its record's sizes are exactly 3 MiB.
  void* direct = root->Alloc(3 << 20);

  RecordingDumper dumper;
  root->DumpStats("allocator", false, true, &dumper);
  ASSERT_EQ(dumper.totals.size(), 1u);
  for (const std::string& name : dumper.names) EXPECT_EQ(name, "allocator");
  // Only the classes that ever had a span, plus the direct map.
  EXPECT_EQ(dumper.buckets.size(), 3u);

  const PartitionBucketMemoryStats* b112 = dumper.Bucket(112);
  ASSERT_NE(b112, nullptr);
  EXPECT_EQ(b112->active_count, 3u);
  EXPECT_EQ(b112->active_bytes, 3u * 112);
  EXPECT_EQ(b112->num_active_slot_spans, 1u);
  EXPECT_EQ(b112->num_full_slot_spans, 0u);
  EXPECT_EQ(b112->resident_bytes % kSystemPageSize, 0u);

  const PartitionBucketMemoryStats* b8k = dumper.Bucket(8192);
  ASSERT_NE(b8k, nullptr);
  EXPECT_EQ(b8k->num_full_slot_spans, 1u);
  EXPECT_EQ(b8k->num_active_slot_spans, 0u);
  EXPECT_EQ(b8k->active_count, slots);
  EXPECT_EQ(b8k->active_bytes, slots * 8192u);
  EXPECT_EQ(b8k->resident_bytes, b8k->allocated_slot_span_size);

  const PartitionBucketMemoryStats* dm = dumper.Bucket(3 << 20, true);
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->active_count, 1u);
  EXPECT_EQ(dm->num_full_slot_spans, 1u);
  EXPECT_EQ(dm->resident_bytes, 3u << 20);

  const PartitionMemoryStats& t = dumper.totals[0];
  EXPECT_EQ(t.total_active_count, 3u + slots + 1);
  EXPECT_EQ(t.total_active_bytes, 3u * 112 + slots * 8192u + (3u << 20));
  // With no thread cache, every allocated byte belongs to an active slot found by the walk.
  EXPECT_EQ(t.allocated_bytes, t.total_active_bytes);
  EXPECT_EQ(t.total_resident_bytes,
            b112->resident_bytes + b8k->resident_bytes + (3u << 20));
  EXPECT_EQ(t.total_resident_bytes, t.total_committed_bytes);
  // One super page for the bucket spans and 4 MiB for the 3 MiB direct map, which is reserved at
  // more than its size.
  EXPECT_EQ(t.total_mmapped_bytes, kSuperPageSize + (4u << 20));
  EXPECT_EQ(t.has_thread_cache, 0);
  EXPECT_EQ(t.has_scheduler_loop_quarantine, 0);
  // No span is empty, so nothing is decommittable.
  EXPECT_EQ(t.total_decommittable_bytes, 0u);

  // A light dump reports the totals alone.
  RecordingDumper light;
  root->DumpStats("allocator", true, false, &light);
  EXPECT_TRUE(light.buckets.empty());
  ASSERT_EQ(light.totals.size(), 1u);
  EXPECT_EQ(light.totals[0].total_active_bytes, t.total_active_bytes);

  for (void* p : small) root->Free(root, p);
  for (void* p : full) root->Free(root, p);
  root->Free(root, direct);
}

TEST(StatsTest, EmptySpansAreDecommittableAndFreeSlotsDiscardable) {
  CorvaneRoot* root = NewRoot();
  // Four 12 KiB slots in a 48 KiB span.
  const size_t index = root->BucketIndexForRawSize(12288);
  const uint32_t slots = root->buckets[index].SlotsPerSpan();
  ASSERT_EQ(slots, 4u);
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < slots; ++i) blocks.push_back(root->Alloc(12288));
  // A free slot between used ones gives back its whole pages past its
  // first 16 bytes (the free-list link): slot 1 covers [12 KiB, 24 KiB) of
  // the span, of which the pages [16 KiB, 24 KiB) can go.
  root->Free(root, blocks[1]);
  RecordingDumper dumper;
  root->DumpStats("allocator", false, true, &dumper);
  const PartitionBucketMemoryStats* b = dumper.Bucket(12288);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_active_slot_spans, 1u);
  EXPECT_EQ(b->discardable_bytes, 2 * kSystemPageSize);
  // Freeing the last slot too adds the tail: its three pages.
  root->Free(root, blocks[slots - 1]);
  RecordingDumper tail;
  root->DumpStats("allocator", false, true, &tail);
  // Two pages from slot 1 plus three from the trimmed tail slot, [36 KiB, 48 KiB), make five.
  EXPECT_EQ(tail.Bucket(12288)->discardable_bytes, 5 * kSystemPageSize);
  // Without the request, nothing is computed.
  RecordingDumper plain;
  root->DumpStats("allocator", false, false, &plain);
  EXPECT_EQ(plain.Bucket(12288)->discardable_bytes, 0u);

  // The two slots freed already are nulled so the loop does not free them a second time.
  blocks[1] = blocks[slots - 1] = nullptr;
  for (void* p : blocks) root->Free(root, p);
  RecordingDumper empty;
  root->DumpStats("allocator", false, true, &empty);
  const PartitionBucketMemoryStats* e = empty.Bucket(12288);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->active_count, 0u);
  // A decommitted span adds 0 to both figures and an empty one its resident bytes to both, so they
  // match either way.
  EXPECT_EQ(e->num_empty_slot_spans + e->num_decommitted_slot_spans, 1u);
  EXPECT_EQ(e->decommittable_bytes, e->resident_bytes);
}

TEST(StatsTest, ThreadCacheFiguresOfTheCallerAndOfAllThreads) {
  CorvaneOptions options;
  options.thread_cache = 1;
  options.thread_cache_index = 3;
  options.thread_quarantine.enabled = 1;
  CorvaneRoot* root = NewRoot(options);
  // The other thread's cache is created by this allocation and torn down when the thread ends.
  std::thread([root] {
    void* block = root->Alloc(64);
    root->Free(root, block);
  }).join();
  void* mine = root->Alloc(32);
  root->Free(root, mine);
  RecordingDumper dumper;
  root->DumpStats("allocator", true, false, &dumper);
  const PartitionMemoryStats& t = dumper.totals[0];
  EXPECT_EQ(t.has_thread_cache, 1);
  EXPECT_EQ(t.has_scheduler_loop_quarantine, 1);
  const ThreadCacheTotals& own = t.current_thread_cache_stats;
  // The caller's cache shows its one allocation, filled from the root, and one cache's worth of
  // metadata.
  EXPECT_EQ(own.stats.alloc_count, 1u);
  EXPECT_EQ(own.stats.cache_fill_hits, 1u);
  EXPECT_EQ(own.metadata_overhead, sizeof(ThreadCache));
  EXPECT_GT(own.cached_bytes, 0u);
  // The other thread has ended: its cache is gone from the list.
  EXPECT_EQ(t.all_thread_caches_stats.stats.alloc_count, 1u);
  EXPECT_EQ(t.all_thread_caches_stats.cached_bytes, own.cached_bytes);
}

// The registry is process-wide and starts empty; this test adds its only entry.
TEST(StatsTest, NamedPartitionsAreReported) {
  RecordingDumper before;
  DumpNamedPartitions(&before);
  EXPECT_TRUE(before.leaked.empty());
  AddNamedPartitionForTesting("widgets", 42);
  RecordingDumper after;
  DumpNamedPartitions(&after);
  ASSERT_EQ(after.leaked.size(), 1u);
  EXPECT_EQ(after.leaked[0].first, "widgets");
  EXPECT_EQ(after.leaked[0].second, 42u);
}

}  // namespace
}  // namespace corvane
