// The statistics of a root for the memory-dump provider: one totals record
// and, for detailed dumps, one record per bucket and per direct map, handed
// to a dumper that writes them. Also the registry of named partitions.
#ifndef CORVANE_STATS_H_
#define CORVANE_STATS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/thread_cache.h"

namespace corvane {

struct CorvaneRoot;
struct SlotSpanRecord;

// A root's quarantine figures at one moment.
struct QuarantineStatsValues {
  uint64_t current_bytes;
  uint64_t current_count;
  uint64_t cumulative_count;
  uint64_t cumulative_bytes;
  uint64_t miss_count;
};

// The totals of one root. The comments give the names the dump uses.
struct PartitionMemoryStats {
  uint64_t total_mmapped_bytes;          // virtual_size
  uint64_t total_committed_bytes;        // virtual_committed_size
  uint64_t max_committed_bytes;          // max_committed_size
  uint64_t allocated_bytes;              // allocated_size
  uint64_t max_allocated_bytes;          // max_allocated_size
  uint64_t total_resident_bytes;         // size
  uint64_t total_active_bytes;           // allocated_objects_size
  uint64_t total_active_count;           // allocated_objects_count
  uint64_t total_decommittable_bytes;    // decommittable_size
  uint64_t total_discardable_bytes;      // discardable_size
  uint64_t total_brp_quarantined_bytes;  // brp_quarantined_size
  uint64_t total_brp_quarantined_count;  // brp_quarantined_count
  uint64_t cumulative_brp_quarantined_bytes;
  uint64_t cumulative_brp_quarantined_count;
  uint8_t has_thread_cache;
  ThreadCacheTotals current_thread_cache_stats;  // thread_cache/main_thread
  ThreadCacheTotals all_thread_caches_stats;     // thread_cache
  uint8_t has_scheduler_loop_quarantine;
  QuarantineStatsValues scheduler_loop_quarantine_stats;
  uint64_t syscall_count;               // syscall_count
  uint64_t syscall_total_time_ns;       // syscall_total_time_ms, in ms
  uint64_t intended_leak_bytes;         // intended_leak_size
  uint64_t aligned_alloc_wasted_bytes;  // aligned_alloc_wasted_size
};

// One bucket, or one direct map.
struct PartitionBucketMemoryStats {
  uint8_t is_valid;
  uint8_t is_direct_map;
  uint32_t bucket_slot_size;
  uint32_t allocated_slot_span_size;
  uint32_t active_bytes;
  uint32_t active_count;
  uint32_t resident_bytes;
  uint32_t decommittable_bytes;
  uint32_t discardable_bytes;
  uint32_t num_full_slot_spans;
  uint32_t num_active_slot_spans;
  uint32_t num_empty_slot_spans;
  uint32_t num_decommitted_slot_spans;
};

// Implemented by the memory-dump provider.
class PartitionStatsDumper {
 public:
  virtual ~PartitionStatsDumper() = default;
  virtual void DumpTotals(std::string_view partition_name,
                          const PartitionMemoryStats& stats) = 0;
  virtual void DumpBucketStats(std::string_view partition_name,
                               const PartitionBucketMemoryStats& stats) = 0;
  virtual void DumpLeakedObjects(std::string_view name, uint64_t value) = 0;
};

// Gathers the root's figures under its lock, then reports the bucket and
// direct-map records (detailed dumps only) and the totals.
void DumpStats(CorvaneRoot* root, std::string_view partition_name,
               bool light_dump, bool with_discardable,
               PartitionStatsDumper* dumper);

// The bytes that purging the span would give back; changes nothing.
size_t ComputeDiscardableBytes(CorvaneRoot* root, SlotSpanRecord* span);

// Reports every entry of the named-partition registry.
void DumpNamedPartitions(PartitionStatsDumper* dumper);
// Nothing in the program adds entries; tests do.
void AddNamedPartitionForTesting(std::string_view name, uint64_t value);

}  // namespace corvane

#endif  // CORVANE_STATS_H_
