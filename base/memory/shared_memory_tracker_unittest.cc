/*
 * Drives SharedMemoryTracker through real regions mapped by UnsafeSharedMemoryRegion. It covers
 * three cases: a removal the tracker does not expect, the dumps one mapping produces in two
 * process dumps, and the fall back to the mapped size when the resident count fails. Counts are
 * compared with the count taken at the start, because other mappings may already be recorded in
 * this process.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory/unsafe_shared_memory_region.h"
#include "base/trace_event/process_memory_dump.h"
#include "win32/test/machine_access.h"

namespace base {
namespace {

using trace_event::MemoryAllocatorDump;
using trace_event::MemoryDumpArgs;
using trace_event::MemoryDumpLevelOfDetail;
using trace_event::ProcessMemoryDump;

// Three pages of 4096 bytes. Touching only the first page makes the resident size (4096) differ
// from the mapped size (12288), so the checks can tell the two apart.
constexpr size_t kSize = 3 * 4096;

// Returns all ones for an absent entry, so a missing scalar fails every equality check below
// instead of matching 0.
uint64_t Scalar(const MemoryAllocatorDump* dump, const char* name) {
  const MemoryAllocatorDump::Entry* entry = dump->FindEntry(name);
  return entry ? entry->value_uint64 : ~uint64_t{0};
}

TEST(SharedMemoryTrackerTest, RemovingAnUnrecordedMappingIsTolerated) {
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  const size_t count_before = tracker->GetMappingCount();
  UnsafeSharedMemoryRegion region = UnsafeSharedMemoryRegion::Create(kSize);
  {
    WritableSharedMemoryMapping mapping = region.Map();
    ASSERT_TRUE(mapping.IsValid());
    // Mapping alone records the view, so the count rises by one.
    EXPECT_EQ(tracker->GetMappingCount(), count_before + 1);
    tracker->RemoveMapping(mapping);
    EXPECT_EQ(tracker->GetMappingCount(), count_before);
    // The unmap removes it once more.
  }
  // The second removal at the unmap finds nothing and leaves the count unchanged.
  EXPECT_EQ(tracker->GetMappingCount(), count_before);
}

TEST(SharedMemoryTrackerTest, DumpReportsEachMappingAndItsSharedRegion) {
  UnsafeSharedMemoryRegion region = UnsafeSharedMemoryRegion::Create(kSize);
  WritableSharedMemoryMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  std::memset(mapping.memory(), 1, 4096);  // one page resident

  const std::string local_name =
      SharedMemoryTracker::GetDumpNameForTracing(region.GetGUID());
  EXPECT_EQ(local_name, "shared_memory/" + region.GetGUID().ToString());
  // The 14 characters of "shared_memory/" plus 32 hex digits of the identifier.
  EXPECT_EQ(local_name.size(), 14u + 32u);
  // Computed once from the identifier and checked against both process dumps, which shows it does
  // not depend on the process.
  const trace_event::MemoryAllocatorDumpGuid global_guid =
      SharedMemoryTracker::GetGlobalDumpIdForTracing(region.GetGUID());

  // Two processes (tokens) reporting one region share the global dump.
  for (const Token& token : {Token(1, 2), Token(3, 4)}) {
    ProcessMemoryDump pmd(token,
                          MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
    EXPECT_TRUE(SharedMemoryTracker::GetInstance()->OnMemoryDump(
        pmd.dump_args(), &pmd));
    const MemoryAllocatorDump* local = pmd.GetAllocatorDump(local_name);
    ASSERT_NE(local, nullptr);
    // Only the page written by the memset counts as resident, not the 12288 mapped bytes.
    EXPECT_EQ(Scalar(local, "size"), 4096u);
    EXPECT_EQ(Scalar(local, "virtual_size"), kSize);
    const MemoryAllocatorDump* global =
        pmd.GetSharedGlobalAllocatorDump(global_guid);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->absolute_name(), "global/" + global_guid.ToString());
    EXPECT_EQ(Scalar(global, "size"), 4096u);
    const auto& edge = pmd.allocator_dumps_edges().at(local->guid());
    EXPECT_EQ(edge.target, global_guid);
    EXPECT_TRUE(edge.overridable);
    EXPECT_EQ(edge.importance, 0);
  }
}

TEST(SharedMemoryTrackerTest, FailedResidentCountReportsTheMappedSize) {
  UnsafeSharedMemoryRegion region = UnsafeSharedMemoryRegion::Create(kSize);
  WritableSharedMemoryMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  ProcessMemoryDump pmd(Token(5, 6), MemoryDumpArgs{});
  // Makes the working-set query fail, so the dump falls back to the mapped size. The fault is
  // cleared right after, so nothing else sees the failure.
  win32::fault::Inject("QueryWorkingSetEx", 5);
  const MemoryAllocatorDump* dump =
      SharedMemoryTracker::GetOrCreateSharedMemoryDump(mapping.memory(), kSize,
                                                       region.GetGUID(), &pmd);
  win32::fault::ClearAll();
  EXPECT_EQ(Scalar(dump, "size"), kSize);
  // A second call finds the dump already there.
  EXPECT_EQ(SharedMemoryTracker::GetOrCreateSharedMemoryDump(
                mapping.memory(), kSize, region.GetGUID(), &pmd),
            dump);
}

}  // namespace
}  // namespace base
