// The typed regions: writable, read-only and unsafe, and the ways from one
// to another.
#include <cstring>

#include <gtest/gtest.h>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/read_only_shared_memory_region.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory/unsafe_shared_memory_region.h"
#include "base/memory/writable_shared_memory_region.h"
#include "win32/kernel32/file_mapping.h"

namespace base {
namespace {

using Mode = PlatformSharedMemoryRegion::Mode;

// The allocation granularity these tests assume; the offsets given to MapAt are multiples of it.
constexpr size_t kGranularity = 65536;

TEST(SharedMemoryRegionTest, WrittenContentsSurviveConversionToReadOnly) {
  WritableSharedMemoryRegion writable =
      WritableSharedMemoryRegion::Create(3 * kGranularity);
  ASSERT_TRUE(writable.IsValid());
  const UnguessableToken guid = writable.GetGUID();
  {
    WritableSharedMemoryMapping mapping = writable.Map();
    ASSERT_TRUE(mapping.IsValid());
    ASSERT_EQ(mapping.size(), 3 * kGranularity);
    // A new region reads as zeros.
    for (uint8_t byte : mapping.bytes()) ASSERT_EQ(byte, 0);
    memcpy(mapping.memory(), "first", 5);
    // Written at the start of the third unit, which a later MapAt maps alone.
    memcpy(mapping.bytes().data() + 2 * kGranularity, "third", 5);
  }

  ReadOnlySharedMemoryRegion read_only =
      WritableSharedMemoryRegion::ConvertToReadOnly(std::move(writable));
  ASSERT_TRUE(read_only.IsValid());
  // Conversion consumes the writable region and leaves it invalid.
  EXPECT_FALSE(writable.IsValid());
  // The region keeps its GUID and its size across the conversion.
  EXPECT_EQ(read_only.GetGUID(), guid);
  EXPECT_EQ(read_only.GetSize(), 3 * kGranularity);

  ReadOnlySharedMemoryRegion copy = read_only.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.GetGUID(), guid);
  // Mapping the duplicate shows the same contents as the original.
  ReadOnlySharedMemoryMapping whole = copy.Map();
  ASSERT_TRUE(whole.IsValid());
  EXPECT_EQ(memcmp(whole.memory(), "first", 5), 0);
  ReadOnlySharedMemoryMapping last =
      read_only.MapAt(2 * kGranularity, kGranularity);
  ASSERT_TRUE(last.IsValid());
  // The view starts at its offset, so the bytes written at 2 * kGranularity are at its start.
  EXPECT_EQ(memcmp(last.memory(), "third", 5), 0);

  // No holder of the read-only region can write it any more, whatever it
  // asks of the platform.
  PlatformSharedMemoryRegion platform =
      ReadOnlySharedMemoryRegion::TakeHandleForSerialization(std::move(copy));
  EXPECT_EQ(platform.GetMode(), Mode::kReadOnly);
  // Asking the platform directly for a writable view of the read-only handle is refused.
  EXPECT_EQ(win32::MapViewOfFile(platform.GetPlatformHandle(),
                                 win32::FILE_MAP_WRITE, 0, 0, 0),
            nullptr);
}

TEST(SharedMemoryRegionTest, UnsafeHoldersShareTheirWrites) {
  UnsafeSharedMemoryRegion region = UnsafeSharedMemoryRegion::Create(100);
  ASSERT_TRUE(region.IsValid());
  UnsafeSharedMemoryRegion other = region.Duplicate();
  ASSERT_TRUE(other.IsValid());
  EXPECT_EQ(other.GetGUID(), region.GetGUID());

  WritableSharedMemoryMapping a = region.Map();
  WritableSharedMemoryMapping b = other.Map();
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  // The two views of one region sit at different addresses but share their bytes, so a write
  // through a shows through b.
  EXPECT_NE(a.memory(), b.memory());
  memcpy(a.memory(), "from a", 6);
  EXPECT_EQ(memcmp(b.memory(), "from a", 6), 0);

  // A writable region becomes unsafe, and may then be duplicated.
  WritableSharedMemoryRegion writable = WritableSharedMemoryRegion::Create(10);
  UnsafeSharedMemoryRegion converted =
      WritableSharedMemoryRegion::ConvertToUnsafe(std::move(writable));
  ASSERT_TRUE(converted.IsValid());
  // The converted region can be duplicated like a region created as unsafe.
  EXPECT_TRUE(converted.Duplicate().IsValid());
}

TEST(SharedMemoryRegionTest, HandlesTravelAsPlatformRegions) {
  WritableSharedMemoryRegion region = WritableSharedMemoryRegion::Create(10);
  const UnguessableToken guid = region.GetGUID();
  PlatformSharedMemoryRegion platform =
      WritableSharedMemoryRegion::TakeHandleForSerialization(std::move(region));
  ASSERT_TRUE(platform.IsValid());
  EXPECT_EQ(platform.GetMode(), Mode::kWritable);
  // PassPlatformHandle takes the raw handle out, as a sender would before sending it.
  win::ScopedHandle handle = platform.PassPlatformHandle();

  // The receiving side rebuilds the region from its parts.
  WritableSharedMemoryRegion received = WritableSharedMemoryRegion::Deserialize(
      PlatformSharedMemoryRegion(std::move(handle), Mode::kWritable, 10, guid));
  ASSERT_TRUE(received.IsValid());
  EXPECT_EQ(received.GetGUID(), guid);
  EXPECT_TRUE(received.Map().IsValid());

  // A region of another mode is refused outright.
  UnsafeSharedMemoryRegion unsafe = UnsafeSharedMemoryRegion::Create(10);
  // The test expects Deserialize to stop the process when it is handed an unsafe-mode platform
  // region.
  EXPECT_DEATH(WritableSharedMemoryRegion::Deserialize(
                   UnsafeSharedMemoryRegion::TakeHandleForSerialization(
                       std::move(unsafe))),
               "");
}

TEST(SharedMemoryRegionTest, MapsOnlyWhatLiesInTheRegion) {
  WritableSharedMemoryRegion region =
      WritableSharedMemoryRegion::Create(2 * kGranularity + 10);
  ASSERT_TRUE(region.IsValid());
  // Each case maps size bytes at offset from a region of 2 * kGranularity + 10 bytes and states
  // whether a view should result. The case {kGranularity, kGranularity + 10} ends exactly at the
  // region's end, 2 * kGranularity + 10, while {2 * kGranularity, 11} ends one byte past it.
  const struct {
    uint64_t offset;
    size_t size;
    bool valid;
  } cases[] = {
      {0, 1, true},
      {kGranularity, kGranularity + 10, true},
      {2 * kGranularity, 10, true},
      {0, 0, false},                      // nothing to map
      {2 * kGranularity, 11, false},      // past the end
      {0, 2 * kGranularity + 11, false},  // past the end
      {4 * kGranularity, 1, false},       // beyond the region
      {100, 10, false},                   // not at a granularity boundary
      {kGranularity, SIZE_MAX, false},    // a range that wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    WritableSharedMemoryMapping mapping = region.MapAt(c.offset, c.size);
    EXPECT_EQ(mapping.IsValid(), c.valid);
    if (c.valid) {
      // A valid mapping reports the size asked for, not the view's length.
      EXPECT_EQ(mapping.size(), c.size);
    }
  }
  // Default-constructed regions are invalid, and mapping or duplicating them gives invalid
  // results.
  EXPECT_FALSE(WritableSharedMemoryRegion().Map().IsValid());
  EXPECT_FALSE(ReadOnlySharedMemoryRegion().Map().IsValid());
  EXPECT_FALSE(UnsafeSharedMemoryRegion().Duplicate().IsValid());
}

TEST(SharedMemoryRegionTest, AFailedCreationGivesInvalidRegions) {
  // Creating a region of size 0 fails instead of stopping the process.
  EXPECT_FALSE(WritableSharedMemoryRegion::Create(0).IsValid());
  EXPECT_FALSE(UnsafeSharedMemoryRegion::Create(0x80000000u).IsValid());
  // Converting an invalid writable region gives an invalid result of either type.
  EXPECT_FALSE(WritableSharedMemoryRegion::ConvertToReadOnly(
                   WritableSharedMemoryRegion())
                   .IsValid());
  EXPECT_FALSE(
      WritableSharedMemoryRegion::ConvertToUnsafe(WritableSharedMemoryRegion())
          .IsValid());
}

}  // namespace
}  // namespace base
