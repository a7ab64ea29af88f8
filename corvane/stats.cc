/*
 * Builds a root's memory-dump figures. Under the root's lock DumpStats copies the counters into
 * one totals record and walks each bucket's empty, decommitted and active span lists through
 * AddSpan, which adds one span's slots, bytes and state to that bucket's record; full spans are
 * counted from the bucket's full-span count alone. Direct maps add to the totals and, for a
 * detailed dump, keep their sizes. After the lock is dropped the bucket and direct-map records go
 * to the dumper, then the totals. A separate lock-guarded map holds named partitions.
 */
#include "corvane/stats.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/page_allocator.h"
#include "corvane/root.h"

namespace corvane {

namespace {

// Caps both the direct maps walked under the lock and the size array of a detailed dump; maps past
// the cap are left out of the totals as well.
constexpr size_t kMaxReportedDirectMaps = 4096;

// unit must be a power of two. With unit 4096, RoundUp(5000) gives (5000 + 4095) & ~4095 = 8192
// and RoundDown(5000) gives 4096.
uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}
uintptr_t RoundDown(uintptr_t value, uintptr_t unit) {
  return value & ~(unit - 1);
}

struct NamedPartitions {
  SpinningMutex lock;
  std::unordered_map<std::string, uint64_t>* map = nullptr;
};
constinit NamedPartitions g_named;

// The caller holds g_named.lock. The map is allocated on the first call and never deleted.
std::unordered_map<std::string, uint64_t>& NamedMapLocked() {
  if (!g_named.map) {
    g_named.map = new std::unordered_map<std::string, uint64_t>;
    g_named.map->max_load_factor(1.0f);
  }
  return *g_named.map;
}

// Adds one span of a bucket to its record.
void AddSpan(CorvaneRoot* root, SlotSpanRecord* span, bool with_discardable,
             PartitionBucketMemoryStats* record) {
  const SizeBucket* bucket = span->bucket;
  const uint32_t allocated = span->allocated();
  // No allocated slots and no free list means the span gave its memory back: it is counted as
  // decommitted and adds no bytes.
  if (!allocated && !span->free_list_head) {
    ++record->num_decommitted_slot_spans;
    return;
  }
  if (with_discardable) {
    record->discardable_bytes +=
        static_cast<uint32_t>(ComputeDiscardableBytes(root, span));
  }
  // A span that stores a raw size counts that size; others count slot size times allocated slots,
  // so three 112-byte slots give 336.
  record->active_bytes += static_cast<uint32_t>(
      span->stores_raw_size() ? RawSizeOf(span)
                              : size_t{bucket->slot_size} * allocated);
  record->active_count += allocated;
  // Provisioned slots rounded up to whole system pages: ten 112-byte slots cover 1120 bytes, which
  // is one page when pages are 4096 bytes.
  const size_t provisioned = bucket->SlotsPerSpan() - span->unprovisioned();
  const uint32_t resident = static_cast<uint32_t>(
      RoundUp(provisioned * bucket->slot_size, kSystemPageSize));
  record->resident_bytes += resident;
  // An empty span's resident pages all count as decommittable.
  if (!allocated) {
    ++record->num_empty_slot_spans;
    record->decommittable_bytes += resident;
  } else if (allocated == bucket->SlotsPerSpan()) {
    ++record->num_full_slot_spans;
  } else {
    ++record->num_active_slot_spans;
  }
}

}  // namespace

size_t ComputeDiscardableBytes(CorvaneRoot* root, SlotSpanRecord* span) {
  const SizeBucket* bucket = span->bucket;
  const size_t s = bucket->slot_size;
  // Slots under 64 bytes and spans with nothing allocated report 0.
  if (s < 64 || span->allocated() == 0) return 0;
  if (span->stores_raw_size()) {
    return s - RoundUp(RawSizeOf(span), kSystemPageSize);
  }
  // Every provisioned slot starts as used; each free-list entry then clears the slot at index
  // (entry - start) / slot size.
  const size_t provisioned = bucket->SlotsPerSpan() - span->unprovisioned();
  bool used[kMaxSlotsPerSpan];
  for (size_t i = 0; i < provisioned && i < kMaxSlotsPerSpan; ++i) {
    used[i] = true;
  }
  const uintptr_t start = root->SpanStart(span);
  for (uintptr_t entry = span->free_list_head; entry;
       entry = DecodeFreeSlotLink(entry, s)) {
    const size_t i = (entry - start) / s;
    if (i < kMaxSlotsPerSpan) used[i] = false;
  }
  // Free slots at the end of the provisioned range are trimmed; the pages between the rounded end
  // of the last used slot and the rounded end of the provisioned range are discardable.
  size_t remaining = provisioned;
  while (remaining > 0 && !used[remaining - 1]) --remaining;
  size_t discardable = 0;
  if (remaining < provisioned) {
    discardable += RoundUp(start + provisioned * s, kSystemPageSize) -
                   RoundUp(start + remaining * s, kSystemPageSize);
  }
  if (s >= kSystemPageSize) {
    // A free slot keeps its first bytes (the link); its whole pages beyond
    // them can go.
    for (size_t i = 0; i < remaining; ++i) {
      if (used[i]) continue;
      // From the first page boundary at or past the link's 16 bytes to the last boundary at or
      // before the slot's end: a 12288-byte slot at offset 12288 with 4096-byte pages gives
      // [16384, 24576), two pages.
      const uintptr_t from = RoundUp(start + i * s + 16, kSystemPageSize);
      const uintptr_t to = RoundDown(start + (i + 1) * s, kSystemPageSize);
      if (to > from) discardable += to - from;
    }
  }
  return discardable;
}

void DumpStats(CorvaneRoot* root, std::string_view partition_name,
               bool light_dump, bool with_discardable,
               PartitionStatsDumper* dumper) {
  root->DumpStats(partition_name, light_dump, with_discardable, dumper);
}

void CorvaneRoot::DumpStats(std::string_view partition_name, bool light_dump,
                            bool with_discardable,
                            PartitionStatsDumper* dumper) {
  // A detailed dump allocates the size array before the lock is taken; a light dump leaves it
  // null, so direct-map sizes are not stored.
  std::unique_ptr<uint32_t[]> direct_map_sizes;
  if (!light_dump) direct_map_sizes.reset(new uint32_t[kMaxReportedDirectMaps]);
  PartitionBucketMemoryStats records[kSentinelBucketIndex] = {};
  PartitionMemoryStats totals = {};
  // These four counters are read before the lock is taken; the others inside it.
  totals.syscall_count = syscall_count.load(std::memory_order_relaxed);
  totals.syscall_total_time_ns =
      syscall_total_time_ns.load(std::memory_order_relaxed);
  totals.intended_leak_bytes =
      intended_leak_bytes.load(std::memory_order_relaxed);
  totals.aligned_alloc_wasted_bytes =
      aligned_alloc_wasted_bytes.load(std::memory_order_relaxed);
  size_t direct_maps = 0;
  {
    ScopedGuard guard(lock);
    // Mapped bytes are the reserved super pages plus the direct maps.
    totals.total_mmapped_bytes =
        reserved_super_page_bytes.load(std::memory_order_relaxed) +
        direct_map_bytes.load(std::memory_order_relaxed);
    totals.total_committed_bytes =
        committed_bytes.load(std::memory_order_relaxed);
    totals.max_committed_bytes =
        peak_committed_bytes.load(std::memory_order_relaxed);
    totals.allocated_bytes = allocated_bytes.load(std::memory_order_relaxed);
    totals.max_allocated_bytes =
        peak_allocated_bytes.load(std::memory_order_relaxed);
    totals.total_brp_quarantined_bytes =
        brp_quarantined_bytes.load(std::memory_order_relaxed);
    totals.total_brp_quarantined_count =
        brp_quarantined_count.load(std::memory_order_relaxed);
    totals.cumulative_brp_quarantined_bytes =
        cumulative_brp_quarantined_bytes.load(std::memory_order_relaxed);
    totals.cumulative_brp_quarantined_count =
        cumulative_brp_quarantined_count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kSentinelBucketIndex; ++i) {
      SizeBucket& bucket = buckets[i];
      // An empty active list points at the shared sentinel span, not null. A bucket with no span
      // on any list and no full span is skipped, so its record stays invalid and is never dumped.
      const bool has_active = bucket.active_head != &g_sentinel_span;
      if (!has_active && !bucket.empty_head && !bucket.decommitted_head &&
          bucket.full_spans() == 0) {
        continue;
      }
      PartitionBucketMemoryStats& record = records[i];
      record.is_valid = 1;
      record.bucket_slot_size = bucket.slot_size;
      record.allocated_slot_span_size =
          bucket.pages_per_span() * static_cast<uint32_t>(kSystemPageSize);
      // Full spans are on none of the lists walked here, so their figures come from counts: each
      // has all its slots active and its whole span size resident.
      const uint32_t full = bucket.full_spans();
      const uint32_t slots = bucket.SlotsPerSpan();
      record.num_full_slot_spans = full;
      record.active_bytes = full * bucket.slot_size * slots;
      record.active_count = full * slots;
      record.resident_bytes = full * record.allocated_slot_span_size;
      for (SlotSpanRecord* span = bucket.empty_head; span; span = span->next) {
        AddSpan(this, span, with_discardable, &record);
      }
      for (SlotSpanRecord* span = bucket.decommitted_head; span;
           span = span->next) {
        AddSpan(this, span, with_discardable, &record);
      }
      if (has_active) {
        for (SlotSpanRecord* span = bucket.active_head; span;
             span = span->next) {
          AddSpan(this, span, with_discardable, &record);
        }
      }
      totals.total_resident_bytes += record.resident_bytes;
      totals.total_active_bytes += record.active_bytes;
      totals.total_active_count += record.active_count;
      totals.total_decommittable_bytes += record.decommittable_bytes;
      totals.total_discardable_bytes += record.discardable_bytes;
    }
    // Each direct map is one active allocation whose slot size counts as both resident and active.
    for (DirectMapRecord* map = direct_map_list;
         map && direct_maps < kMaxReportedDirectMaps; map = map->next) {
      const uint32_t size = map->bucket->slot_size;
      totals.total_resident_bytes += size;
      totals.total_active_bytes += size;
      ++totals.total_active_count;
      if (direct_map_sizes) direct_map_sizes[direct_maps] = size;
      ++direct_maps;
    }
    // The current-thread figures come from the caller's cache at this root's index; the all-thread
    // figures sum every registered cache of that index.
    if (thread_cache_on) {
      totals.has_thread_cache = 1;
      const size_t index = static_cast<size_t>(thread_cache_index);
      ThreadCache::AccumulateStats(true, index,
                                   &totals.current_thread_cache_stats);
      ThreadCache::AccumulateStats(false, index,
                                   &totals.all_thread_caches_stats);
    }
    if (thread_quarantine_config.enabled) {
      totals.has_scheduler_loop_quarantine = 1;
      const QuarantineStats& q = quarantine_stats;
      totals.scheduler_loop_quarantine_stats = {
          q.current_bytes.load(std::memory_order_relaxed),
          q.current_count.load(std::memory_order_relaxed),
          q.cumulative_count.load(std::memory_order_relaxed),
          q.cumulative_bytes.load(std::memory_order_relaxed),
          q.miss_count.load(std::memory_order_relaxed)};
    }
  }
  // The dumper runs only after the root's lock is released.
  if (!light_dump) {
    for (const PartitionBucketMemoryStats& record : records) {
      if (record.is_valid) dumper->DumpBucketStats(partition_name, record);
    }
    // Each direct map becomes a record of one full span whose sizes all equal its slot size.
    for (size_t i = 0; i < direct_maps; ++i) {
      PartitionBucketMemoryStats record = {};
      record.is_valid = 1;
      record.is_direct_map = 1;
      record.bucket_slot_size = direct_map_sizes[i];
      record.allocated_slot_span_size = direct_map_sizes[i];
      record.active_bytes = direct_map_sizes[i];
      record.resident_bytes = direct_map_sizes[i];
      record.active_count = 1;
      record.num_full_slot_spans = 1;
      dumper->DumpBucketStats(partition_name, record);
    }
  }
  dumper->DumpTotals(partition_name, totals);
}

void DumpNamedPartitions(PartitionStatsDumper* dumper) {
  // The registry lock stays held while the dumper handles every entry.
  ScopedGuard guard(g_named.lock);
  for (const auto& [name, value] : NamedMapLocked()) {
    dumper->DumpLeakedObjects(name, value);
  }
}

void AddNamedPartitionForTesting(std::string_view name, uint64_t value) {
  ScopedGuard guard(g_named.lock);
  // A repeated name overwrites the value stored earlier.
  NamedMapLocked()[std::string(name)] = value;
}

}  // namespace corvane
