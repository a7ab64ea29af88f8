// Reports the process's allocator into memory dumps: the allocator's roots
// with their partitions, buckets and thread caches and, in detailed dumps,
// the C run-time heap.
#ifndef BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_

#include <cstdint>
#include <string_view>

#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/memory_dump_provider.h"
#include "corvane/stats.h"
#include "win32/kernel32/heap_walk.h"

namespace base::trace_event {

class ProcessMemoryDump;

class MallocDumpProvider : public MemoryDumpProvider {
 public:
  // The name the background allow-list knows.
  static constexpr char kAllocatedObjects[] = "malloc/allocated_objects";

  MallocDumpProvider();
  ~MallocDumpProvider() override;

  // Always true; writes nothing while metrics are off.
  bool OnMemoryDump(const MemoryDumpArgs& args,
                    ProcessMemoryDump* pmd) override;

  // Metrics are on from construction.
  void EnableMetrics();
  void DisableMetrics();

 private:
  void ReportPerMinuteStats(uint64_t syscall_count,
                            uint64_t cumulative_brp_quarantined_bytes,
                            uint64_t cumulative_brp_quarantined_count,
                            ProcessMemoryDump* pmd);

  Lock emit_metrics_lock_;
  bool emit_metrics_ = true;
  TimeTicks last_memory_dump_time_ = TimeTicks::Now();
  uint64_t last_syscall_count_ = 0;
  uint64_t last_cumulative_brp_quarantined_bytes_ = 0;
  uint64_t last_cumulative_brp_quarantined_count_ = 0;
};

// Turns one walk's allocator statistics into dumps under
// "<root>/partitions/<partition>" and keeps running totals.
class PartitionStatsDumper : public corvane::PartitionStatsDumper {
 public:
  PartitionStatsDumper(const char* root_name, ProcessMemoryDump* pmd)
      : root_name_(root_name), pmd_(pmd) {}

  void DumpTotals(std::string_view partition_name,
                  const corvane::PartitionMemoryStats& stats) override;
  void
  DumpBucketStats(std::string_view partition_name,
                  const corvane::PartitionBucketMemoryStats& stats) override;
  void DumpLeakedObjects(std::string_view name, uint64_t size) override;

  uint64_t total_resident_bytes() const { return total_resident_bytes_; }
  uint64_t total_active_bytes() const { return total_active_bytes_; }
  uint64_t total_active_count() const { return total_active_count_; }
  uint64_t syscall_count() const { return syscall_count_; }
  uint64_t cumulative_brp_quarantined_bytes() const {
    return cumulative_brp_quarantined_bytes_;
  }
  uint64_t cumulative_brp_quarantined_count() const {
    return cumulative_brp_quarantined_count_;
  }

 private:
  const char* root_name_;
  ProcessMemoryDump* pmd_;
  uint64_t direct_map_count_ = 0;
  uint64_t total_resident_bytes_ = 0;
  uint64_t total_active_bytes_ = 0;
  uint64_t total_active_count_ = 0;
  uint64_t syscall_count_ = 0;
  uint64_t cumulative_brp_quarantined_bytes_ = 0;
  uint64_t cumulative_brp_quarantined_count_ = 0;
};

struct WinHeapInfo {
  uint64_t committed_size = 0;
  uint64_t uncommitted_size = 0;
  uint64_t allocated_size = 0;
  uint64_t block_count = 0;
};

// Adds one heap-walk entry to |info|; |region| is the last region seen,
// [start, end), updated by region entries.
void AccumulateHeapEntry(const win32::PROCESS_HEAP_ENTRY& entry,
                         WinHeapInfo* info, uintptr_t region[2]);

// Walks |heap| under its lock.
WinHeapInfo GetWinHeapInfo(win32::HANDLE heap);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
