/*
 * Tests the life of a mapping: how the mapped-size counter and the tracker see it while it lives,
 * when it is moved and when it is assigned over. It also checks which mapper unmaps it and with
 * what span, what the default mapper reports, and how the counter rounds subtractions.
 * RecordingMapper forwards to the default mapper while counting maps and keeping each span it is
 * asked to unmap.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/mapped_shared_memory_size.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory/unsafe_shared_memory_region.h"
#include "base/memory/writable_shared_memory_region.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {
namespace {

// The allocation granularity these tests assume; the sizes and offsets below are built from it.
constexpr size_t kGranularity = 65536;

// The default mapper, with a record of what it was asked to do.
class RecordingMapper : public SharedMemoryMapper {
 public:
  std::optional<std::span<uint8_t>> Map(win32::HANDLE section,
                                        bool write_allowed, uint64_t offset,
                                        size_t size) override {
    ++maps;
    return GetDefaultSharedMemoryMapper()->Map(section, write_allowed, offset,
                                               size);
  }
  void Unmap(std::span<uint8_t> mapping) override {
    unmapped.push_back(mapping);
    GetDefaultSharedMemoryMapper()->Unmap(mapping);
  }

  int maps = 0;
  std::vector<std::span<uint8_t>> unmapped;
};

bool IsMapped(const void* address) {
  win32::MEMORY_BASIC_INFORMATION info;
  return win32::VirtualQuery(address, &info, sizeof(info)) &&
         info.Type == win32::MEM_MAPPED;
}

TEST(SharedMemoryMappingTest, MappingsAreCountedAndTrackedWhileTheyLive) {
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  // GetInstance returns the same tracker on every call.
  EXPECT_EQ(tracker, SharedMemoryTracker::GetInstance());
  const uint64_t mapped_before = GetMappedSharedMemorySize();
  const size_t count_before = tracker->GetMappingCount();

  UnsafeSharedMemoryRegion region =
      UnsafeSharedMemoryRegion::Create(2 * kGranularity + 1);
  ASSERT_TRUE(region.IsValid());
  void* first_address;
  {
    WritableSharedMemoryMapping first = region.MapAt(0, 1);
    WritableSharedMemoryMapping second = region.Map();
    ASSERT_TRUE(first.IsValid() && second.IsValid());
    first_address = first.memory();
    // Each mapping counts in whole granularity units.
    EXPECT_EQ(GetMappedSharedMemorySize(),
              mapped_before + kGranularity + 3 * kGranularity);
    EXPECT_EQ(tracker->GetMappingCount(), count_before + 2);
    std::optional<SharedMemoryTracker::Usage> usage =
        tracker->GetUsage(second.memory());
    ASSERT_TRUE(usage);
    // The tracker keeps the size asked for, without rounding, along with the region's GUID.
    EXPECT_EQ(usage->mapped_size, 2 * kGranularity + 1);
    EXPECT_EQ(usage->mapped_id, region.GetGUID());

    // Moving a mapping moves its record with it: nothing is counted twice
    // or unmapped early.
    WritableSharedMemoryMapping moved = std::move(first);
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(moved.memory(), first_address);
    EXPECT_EQ(tracker->GetMappingCount(), count_before + 2);
    // The view is still mapped after the move, since only its owner changed.
    EXPECT_TRUE(IsMapped(first_address));

    // Assigning over a mapping unmaps what it held.
    moved = std::move(second);
    EXPECT_FALSE(IsMapped(first_address));
    EXPECT_FALSE(tracker->GetUsage(first_address));
    // Only the second mapping's three units are still counted.
    EXPECT_EQ(GetMappedSharedMemorySize(), mapped_before + 3 * kGranularity);
  }
  // Leaving the scope destroys moved, which now holds the second view, and returns the counter and
  // the tracker to where they started.
  EXPECT_EQ(GetMappedSharedMemorySize(), mapped_before);
  EXPECT_EQ(tracker->GetMappingCount(), count_before);
}

TEST(SharedMemoryMappingTest, AViewGoesBackToTheMapperThatMadeIt) {
  RecordingMapper mapper;
  WritableSharedMemoryRegion region =
      WritableSharedMemoryRegion::Create(kGranularity + 50);
  uint8_t* memory;
  {
    WritableSharedMemoryMapping mapping = region.MapAt(0, 100, &mapper);
    ASSERT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapper.maps, 1);
    memory = mapping.bytes().data();
    // With offset 0, the data starts at the view's start, which is a granularity boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % kGranularity, 0u);
  }
  // The span runs from the view's start to the end of the bytes used.
  ASSERT_EQ(mapper.unmapped.size(), 1u);
  EXPECT_EQ(mapper.unmapped[0].data(), memory);
  // Here the view starts at the data, so the span covers the 100 bytes used rather than the view's
  // full length.
  EXPECT_EQ(mapper.unmapped[0].size(), 100u);
  EXPECT_FALSE(IsMapped(memory));
}

TEST(SharedMemoryMappingTest, TheDefaultMapperReportsTheWholeView) {
  UnsafeSharedMemoryRegion region = UnsafeSharedMemoryRegion::Create(10);
  // The handle is taken out so that the mapper can be called on it directly.
  PlatformSharedMemoryRegion platform =
      UnsafeSharedMemoryRegion::TakeHandleForSerialization(std::move(region));
  SharedMemoryMapper* mapper = GetDefaultSharedMemoryMapper();
  EXPECT_EQ(mapper, GetDefaultSharedMemoryMapper());
  std::optional<std::span<uint8_t>> view =
      mapper->Map(platform.GetPlatformHandle(), true, 0, 10);
  ASSERT_TRUE(view);
  // Ten bytes asked for; the view holds their whole page.
  EXPECT_EQ(view->size(), 4096u);
  // Writing the last reported byte checks that the whole reported length can be used.
  view->data()[4095] = 1;
  mapper->Unmap(*view);
  EXPECT_FALSE(IsMapped(view->data()));

  // An offset past the ten-byte section gives no view.
  EXPECT_FALSE(
      mapper->Map(platform.GetPlatformHandle(), true, 4 * kGranularity, 10));
}

TEST(SharedMemoryMappingTest, AnEmptyMappingHasNothingToUndo) {
  const uint64_t mapped_before = GetMappedSharedMemorySize();
  {
    WritableSharedMemoryMapping empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.size(), 0u);
  }
  // Destroying a mapping that holds nothing leaves the counter as it was.
  EXPECT_EQ(GetMappedSharedMemorySize(), mapped_before);
}

TEST(SharedMemoryMappingTest, SubtractingRoundsUpToTheGranularity) {
  // Three units are added first so that the subtractions below have something to take from.
  AddMappedSharedMemory(3 * kGranularity);
  const uint64_t before = GetMappedSharedMemorySize();
  SubtractMappedSharedMemory(1);
  // One byte rounds up to a whole unit.
  EXPECT_EQ(GetMappedSharedMemorySize(), before - kGranularity);
  SubtractMappedSharedMemory(kGranularity + 1);
  // kGranularity + 1 rounds up to two units, which makes three in all with the first subtraction.
  EXPECT_EQ(GetMappedSharedMemorySize(), before - 3 * kGranularity);
  // A size whose rounding overflows stops the process.
  EXPECT_DEATH(SubtractMappedSharedMemory(SIZE_MAX), "");
}

}  // namespace
}  // namespace base
