/*
 * Reports allocator and Windows heap memory into a process memory dump. OnMemoryDump walks up to
 * three allocator roots through one PartitionStatsDumper, which writes per-partition and
 * per-bucket dumps and sums totals across the roots. Those totals, together with a locked walk of
 * the process heap at detailed level, give the top-level malloc, allocated-objects, fragmentation
 * and partitions dumps. ReportPerMinuteStats then turns the dumper's cumulative counters into
 * rates, using the values and time kept from the previous call. A lock-guarded flag lets callers
 * switch the whole report off.
 */
#include "base/trace_event/malloc_dump_provider.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/trace_event/process_memory_dump.h"
#include "corvane/root.h"
#include "win32/kernel32/heap.h"

namespace base::trace_event {

namespace {

// When disabled, background dumps skip discardable bytes; other levels compute them regardless.
constinit Feature kMallocDumpProviderPopulateDiscardableBytes(
    "MallocDumpProviderPopulateDiscardableBytes", FEATURE_ENABLED_BY_DEFAULT);

constexpr char kBytes[] = "bytes";

// Example: root "malloc" and partition "allocator" give "malloc/partitions/allocator".
std::string PartitionDumpName(const char* root_name,
                              std::string_view partition_name) {
  std::string name(root_name);
  name += "/partitions/";
  name += partition_name;
  return name;
}

// Writes the hit and miss counters as unitless scalars, and the cached bytes and metadata overhead
// in bytes, into whichever dump the caller supplies.
void ReportThreadCacheStats(const corvane::ThreadCacheTotals& totals,
                            MemoryAllocatorDump* dump) {
  const corvane::ThreadCacheStats& stats = totals.stats;
  const struct {
    const char* name;
    uint64_t value;
  } scalars[] = {
      {"alloc_count", stats.alloc_count},
      {"alloc_hits", stats.alloc_hits},
      {"alloc_misses", stats.alloc_misses},
      {"alloc_miss_empty", stats.alloc_miss_empty},
      {"alloc_miss_too_large", stats.alloc_miss_too_large},
      {"cache_fill_count", stats.cache_fill_count},
      {"cache_fill_hits", stats.cache_fill_hits},
      {"cache_fill_misses", stats.cache_fill_misses},
      {"batch_fill_count", stats.batch_fill_count},
  };
  for (const auto& scalar : scalars)
    dump->AddScalar(scalar.name, "scalar", scalar.value);
  dump->AddScalar("size", kBytes, totals.cached_bytes);
  dump->AddScalar("metadata_overhead", kBytes, totals.metadata_overhead);
}

// 60 x |delta| per minute over |seconds|, truncated.
uint64_t PerMinute(uint64_t delta, double seconds) {
  // Example: a delta of 30 over 90 seconds gives 1800 / 90 = 20. Zero seconds give infinity, which
  // clamps to the maximum, or NaN when the delta is also 0, which returns 0. Negative-infinity
  // seconds give -0, which casts to 0.
  const double rate = static_cast<double>(60 * delta) / seconds;
  // The negated test also catches NaN, which fails every comparison.
  if (!(rate >= 0)) return 0;  // not a number
  // At or above this threshold the result saturates to UINT64_MAX instead of being cast.
  if (rate >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rate);
}

}  // namespace

MallocDumpProvider::MallocDumpProvider() = default;
MallocDumpProvider::~MallocDumpProvider() = default;

void MallocDumpProvider::EnableMetrics() {
  // Takes effect at the next OnMemoryDump, whose check reads the flag under the same lock.
  AutoLock hold(emit_metrics_lock_);
  emit_metrics_ = true;
}

void MallocDumpProvider::DisableMetrics() {
  AutoLock hold(emit_metrics_lock_);
  emit_metrics_ = false;
}

bool MallocDumpProvider::OnMemoryDump(const MemoryDumpArgs& args,
                                      ProcessMemoryDump* pmd) {
  {
    // The lock is held only while the flag is read, not during the dump. A change made mid-dump
    // therefore affects only later dumps.
    AutoLock hold(emit_metrics_lock_);
    if (!emit_metrics_) return true;
  }
  const bool background =
      args.level_of_detail == MemoryDumpLevelOfDetail::kBackground;
  // One dumper spans all the roots, so its totals sum across them.
  PartitionStatsDumper dumper("malloc", pmd);
  const bool populate_discardable =
      !background ||
      FeatureList::IsEnabled(kMallocDumpProviderPopulateDiscardableBytes);
  corvane::DumpStats(corvane::GetAllocatorRoot(), "allocator", background,
                     populate_discardable, &dumper);
  // The original root is reported only when one exists.
  if (corvane::CorvaneRoot* original =
          corvane::GetOriginalAllocatorRoot(nullptr)) {
    corvane::DumpStats(original, "original", background, populate_discardable,
                       &dumper);
  }
  corvane::DumpStats(corvane::GetLeakedAllocatorRoot(), "leaked", background,
                     populate_discardable, &dumper);

  // These totals are read before the named partitions are dumped, so those partitions stay out of
  // the malloc totals. The syscall and quarantine counts read at the end do include them.
  const uint64_t allocator_resident = dumper.total_resident_bytes();
  const uint64_t allocator_active = dumper.total_active_bytes();
  const uint64_t allocator_count = dumper.total_active_count();

  if (!background) corvane::DumpNamedPartitions(&dumper);

  uint64_t resident;
  uint64_t allocated;
  uint64_t virtual_size;
  uint64_t count;
  // Only detailed dumps walk the process heap. Other levels report the allocator alone, with
  // virtual size equal to resident.
  if (args.level_of_detail == MemoryDumpLevelOfDetail::kDetailed) {
    const WinHeapInfo heap = GetWinHeapInfo(win32::GetProcessHeap());
    pmd->CreateAllocatorDump("malloc/win_heap")
        ->AddScalar("size", kBytes, heap.allocated_size);
    // Example: allocator resident 100 and active 70, heap committed 40, uncommitted 10 and
    // allocated 30. These give resident 140, allocated 100 and virtual 150.
    resident = allocator_resident + heap.committed_size;
    allocated = heap.allocated_size + allocator_active;
    virtual_size = resident + heap.uncommitted_size;
    count = allocator_count + heap.block_count;
  } else {
    resident = virtual_size = allocator_resident;
    allocated = allocator_active;
    count = allocator_count;
  }

  MemoryAllocatorDump* outer = pmd->CreateAllocatorDump("malloc");
  outer->AddScalar("virtual_size", kBytes, virtual_size);
  outer->AddScalar("size", kBytes, resident);

  MemoryAllocatorDump* inner = pmd->CreateAllocatorDump(kAllocatedObjects);
  inner->AddScalar("size", kBytes, allocated);
  if (count != 0) inner->AddScalar("object_count", "objects", count);

  // This is the memory resident but not allocated, beyond what the allocator itself leaves unused;
  // with the example above, (140-100)-(100-70) = 10. It is reported only when positive. On the
  // non-detailed path both differences are equal, so nothing is written.
  const int64_t waste =
      static_cast<int64_t>(resident - allocated) -
      static_cast<int64_t>(allocator_resident - allocator_active);
  if (waste > 0) {
    pmd->CreateAllocatorDump("malloc/metadata_fragmentation_caches")
        ->AddScalar("size", kBytes, static_cast<uint64_t>(waste));
  }

  MemoryAllocatorDump* partitions =
      pmd->CreateAllocatorDump("malloc/partitions");
  partitions->AddScalar("allocated_objects_size", kBytes, allocator_active);
  pmd->AddOwnershipEdge(inner->guid(), partitions->guid());

  // Runs last because it looks up the "malloc" and "malloc/partitions" dumps created above.
  ReportPerMinuteStats(dumper.syscall_count(),
                       dumper.cumulative_brp_quarantined_bytes(),
                       dumper.cumulative_brp_quarantined_count(), pmd);
  return true;
}

void MallocDumpProvider::ReportPerMinuteStats(
    uint64_t syscall_count, uint64_t cumulative_brp_quarantined_bytes,
    uint64_t cumulative_brp_quarantined_count, ProcessMemoryDump* pmd) {
  const TimeDelta elapsed = TimeTicks::Now() - last_memory_dump_time_;
  double seconds;
  // Infinite deltas map to signed infinity, so PerMinute returns the maximum or 0 without
  // converting an infinite value. Finite deltas become seconds with microsecond precision.
  if (elapsed.is_inf()) {
    seconds = elapsed.is_max() ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity();
  } else {
    seconds = static_cast<double>(elapsed.InMicroseconds()) / 1e6;
  }
  if (MemoryAllocatorDump* outer = pmd->GetAllocatorDump("malloc")) {
    // The unsigned difference is the growth since the previous call.
    outer->AddScalar("syscalls_per_minute", "count",
                     PerMinute(syscall_count - last_syscall_count_, seconds));
  }
  if (MemoryAllocatorDump* partitions =
          pmd->GetAllocatorDump("malloc/partitions")) {
    partitions->AddScalar("brp_quarantined_bytes_per_minute", kBytes,
                          PerMinute(cumulative_brp_quarantined_bytes -
                                        last_cumulative_brp_quarantined_bytes_,
                                    seconds));
    partitions->AddScalar("brp_quarantined_count_per_minute", "object_count",
                          PerMinute(cumulative_brp_quarantined_count -
                                        last_cumulative_brp_quarantined_count_,
                                    seconds));
  }
  // The saved state is updated even when the dumps were missing, so the next rate covers only the
  // time since this call.
  last_memory_dump_time_ = TimeTicks::Now();
  last_syscall_count_ = syscall_count;
  last_cumulative_brp_quarantined_bytes_ = cumulative_brp_quarantined_bytes;
  last_cumulative_brp_quarantined_count_ = cumulative_brp_quarantined_count;
}

// Adds this partition's values to the running totals that OnMemoryDump reads after each root, then
// writes the partition's own dump under the dumper's root name.
void PartitionStatsDumper::DumpTotals(
    std::string_view partition_name,
    const corvane::PartitionMemoryStats& stats) {
  total_resident_bytes_ += stats.total_resident_bytes;
  total_active_bytes_ += stats.total_active_bytes;
  total_active_count_ += stats.total_active_count;
  syscall_count_ += stats.syscall_count;
  cumulative_brp_quarantined_bytes_ += stats.cumulative_brp_quarantined_bytes;
  cumulative_brp_quarantined_count_ += stats.cumulative_brp_quarantined_count;

  const std::string dump_name = PartitionDumpName(root_name_, partition_name);
  MemoryAllocatorDump* dump = pmd_->CreateAllocatorDump(dump_name);
  // Wasted is committed minus active, clamped at 0 when active exceeds committed. Fragmentation is
  // its whole percentage of committed, and 0 when nothing is committed. Example: committed 1000
  // and active 750 give wasted 250 and fragmentation 25.
  const uint64_t wasted =
      stats.total_active_bytes > stats.total_committed_bytes
          ? 0
          : stats.total_committed_bytes - stats.total_active_bytes;
  const uint64_t fragmentation =
      stats.total_committed_bytes == 0
          ? 0
          : wasted * 100 / stats.total_committed_bytes;
  // Syscall time goes from nanoseconds to whole milliseconds, truncated: 2,500,000 ns gives 2.
  const struct {
    const char* name;
    const char* units;
    uint64_t value;
  } entries[] = {
      {"size", kBytes, stats.total_resident_bytes},
      {"allocated_objects_size", kBytes, stats.total_active_bytes},
      {"allocated_objects_count", "count", stats.total_active_count},
      {"virtual_size", kBytes, stats.total_mmapped_bytes},
      {"virtual_committed_size", kBytes, stats.total_committed_bytes},
      {"max_committed_size", kBytes, stats.max_committed_bytes},
      {"allocated_size", kBytes, stats.allocated_bytes},
      {"max_allocated_size", kBytes, stats.max_allocated_bytes},
      {"decommittable_size", kBytes, stats.total_decommittable_bytes},
      {"discardable_size", kBytes, stats.total_discardable_bytes},
      {"brp_quarantined_size", kBytes, stats.total_brp_quarantined_bytes},
      {"brp_quarantined_count", "count", stats.total_brp_quarantined_count},
      {"syscall_count", "count", stats.syscall_count},
      {"syscall_total_time_ms", "ms",
       static_cast<uint64_t>(static_cast<double>(stats.syscall_total_time_ns) /
                             1e6)},
      {"fragmentation", "percent", fragmentation},
      {"wasted", kBytes, wasted},
      {"aligned_alloc_wasted_size", kBytes, stats.aligned_alloc_wasted_bytes},
  };
  for (const auto& entry : entries)
    dump->AddScalar(entry.name, entry.units, entry.value);

  // Thread-cache stats go in two child dumps: the current thread's cache under main_thread, and
  // the totals over all thread caches under thread_cache itself.
  if (stats.has_thread_cache) {
    ReportThreadCacheStats(
        stats.current_thread_cache_stats,
        pmd_->CreateAllocatorDump(dump_name + "/thread_cache/main_thread"));
    ReportThreadCacheStats(
        stats.all_thread_caches_stats,
        pmd_->CreateAllocatorDump(dump_name + "/thread_cache"));
  }
  // Written only when the partition reports a scheduler-loop quarantine.
  if (stats.has_scheduler_loop_quarantine) {
    const corvane::QuarantineStatsValues& quarantine =
        stats.scheduler_loop_quarantine_stats;
    MemoryAllocatorDump* quarantine_dump =
        pmd_->CreateAllocatorDump(dump_name + "/scheduler_loop_quarantine");
    quarantine_dump->AddScalar("count", "objects", quarantine.current_count);
    quarantine_dump->AddScalar("size_in_bytes", kBytes,
                               quarantine.current_bytes);
    quarantine_dump->AddScalar("cumulative_count", "objects",
                               quarantine.cumulative_count);
    quarantine_dump->AddScalar("cumulative_size_in_bytes", kBytes,
                               quarantine.cumulative_bytes);
    quarantine_dump->AddScalar("quarantine_miss_count", "objects",
                               quarantine.miss_count);
  }
  dump->AddScalar("intended_leak_size", kBytes, stats.intended_leak_bytes);
}

void PartitionStatsDumper::DumpBucketStats(
    std::string_view partition_name,
    const corvane::PartitionBucketMemoryStats& stats) {
  std::string name = PartitionDumpName(root_name_, partition_name);
  char suffix[64];
  // Direct maps are numbered by a dumper counter; other buckets are named by slot size,
  // zero-padded to seven digits, so slot size 32 gives bucket_0000032.
  if (stats.is_direct_map) {
    // Incremented before formatting, so the first is directMap_1. The count continues across
    // partitions and roots within this dumper.
    ++direct_map_count_;
    std::snprintf(suffix, sizeof(suffix), "/buckets/directMap_%" PRIu64,
                  direct_map_count_);
  } else {
    std::snprintf(suffix, sizeof(suffix), "/buckets/bucket_%07" PRIu32,
                  stats.bucket_slot_size);
  }
  name += suffix;
  MemoryAllocatorDump* dump = pmd_->CreateAllocatorDump(name);
  dump->AddScalar("size", kBytes, stats.resident_bytes);
  dump->AddScalar("allocated_objects_size", kBytes, stats.active_bytes);
  dump->AddScalar("slot_size", kBytes, stats.bucket_slot_size);
  dump->AddScalar("decommittable_size", kBytes, stats.decommittable_bytes);
  dump->AddScalar("discardable_size", kBytes, stats.discardable_bytes);
  dump->AddScalar("total_slot_span_size", kBytes,
                  stats.allocated_slot_span_size);
  dump->AddScalar("active_slot_spans", "objects", stats.num_active_slot_spans);
  dump->AddScalar("full_slot_spans", "objects", stats.num_full_slot_spans);
  dump->AddScalar("empty_slot_spans", "objects", stats.num_empty_slot_spans);
  dump->AddScalar("decommitted_slot_spans", "objects",
                  stats.num_decommitted_slot_spans);
}

void PartitionStatsDumper::DumpLeakedObjects(std::string_view name,
                                             uint64_t size) {
  // The allocator's leaked-object registry names its entries.
  std::string dump_name(root_name_);
  // Example: root "malloc" and entry name N give
  // "malloc/partitions/leaked/LeakedSecurityObject/N".
  dump_name += "/partitions/leaked/LeakedSecurityObject/";
  dump_name += name;
  pmd_->CreateAllocatorDump(dump_name)->AddScalar("size", kBytes, size);
}

// Adds one heap-walk entry to |info|. Busy blocks count their data as allocated. They add their
// data and overhead to committed only when they lie outside the last region seen, because that
// region's committed size already covers them. Region entries record their bounds in |region| for
// the blocks that follow.
void AccumulateHeapEntry(const win32::PROCESS_HEAP_ENTRY& entry,
                         WinHeapInfo* info, uintptr_t region[2]) {
  const uintptr_t data = reinterpret_cast<uintptr_t>(entry.lpData);
  if (entry.wFlags & win32::PROCESS_HEAP_ENTRY_BUSY) {
    info->allocated_size += entry.cbData;
    ++info->block_count;
    if (data < region[0] || data >= region[1])
      info->committed_size += entry.cbData + entry.cbOverhead;
  } else if (entry.wFlags & win32::PROCESS_HEAP_REGION) {
    // Compared in 64 bits so that the sum of the two sizes cannot wrap. When the region splits
    // exactly into committed and uncommitted parts, those parts are used; otherwise the whole
    // region counts as committed.
    if (uint64_t{entry.cbData} == uint64_t{entry.Region.dwCommittedSize} +
                                      entry.Region.dwUnCommittedSize) {
      info->uncommitted_size += entry.Region.dwUnCommittedSize;
      info->committed_size += entry.Region.dwCommittedSize;
    } else {
      info->committed_size += entry.cbData;
    }
    region[0] = data;
    region[1] = data + entry.cbData;
  }
}

WinHeapInfo GetWinHeapInfo(win32::HANDLE heap) {
  WinHeapInfo info;
  uintptr_t region[2] = {0, 0};
  // The heap stays locked for the whole walk, which starts from a zeroed entry and ends when
  // HeapWalk returns false. The unlock must succeed, or the CHECK stops the process.
  win32::HeapLock(heap);
  win32::PROCESS_HEAP_ENTRY entry = {};
  while (win32::HeapWalk(heap, &entry))
    AccumulateHeapEntry(entry, &info, region);
  CHECK(win32::HeapUnlock(heap) == 1);
  return info;
}

}  // namespace base::trace_event
