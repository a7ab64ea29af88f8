/*
 * Tests PlatformSharedMemoryRegion on sections: rounding to whole units, separate sections per
 * region, the crash-key reason and unchanged handle count on each failure, the restricted rights
 * of the returned handle, handle ownership through moves, passing and rebuilding, and the mode
 * conversions. Misuse that the class guards with CHECK is expected to stop the process. Fault
 * injection into CreateFileMappingW and the open-handle count come from the win32 test helpers,
 * and TearDown clears any injected fault.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/memory/platform_shared_memory_region.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {
namespace {

using Mode = PlatformSharedMemoryRegion::Mode;

constexpr char kFailureKey[] = "SharedMemoryRegionCreationFailure";

class PlatformSharedMemoryRegionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The failure key is allocated on the first failure of the process,
    // which needs a crash-key back end by then.
    debug::CreateCrashKeyBackend();
  }
  // Cleared so a fault injected in one test cannot fail creation in the next.
  void TearDown() override { win32::fault::ClearAll(); }

  // The size of the section behind the region, as a whole-section view
  // shows it.
  static size_t SectionSize(const PlatformSharedMemoryRegion& region) {
    // A length of 0 maps the whole section, so the view's size shows the rounded size; 0 means
    // mapping or the query failed.
    void* view = win32::MapViewOfFile(region.GetPlatformHandle(),
                                      win32::FILE_MAP_READ, 0, 0, 0);
    if (!view) return 0;
    win32::MEMORY_BASIC_INFORMATION info;
    const size_t size =
        win32::VirtualQuery(view, &info, sizeof(info)) ? info.RegionSize : 0;
    win32::UnmapViewOfFile(view);
    return size;
  }
};

TEST_F(PlatformSharedMemoryRegionTest, SectionsComeInWholeUnits) {
  // Each case pairs a requested size with the rounded section size; GetSize must still report the
  // requested one.
  const struct {
    size_t size;
    size_t section;
  } cases[] = {
      {1, 65536},
      {65536, 65536},
      {65537, 131072},
      {0x7FFF0000, 0x7FFF0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PlatformSharedMemoryRegion region =
        PlatformSharedMemoryRegion::Create(Mode::kWritable, c.size);
    ASSERT_TRUE(region.IsValid());
    EXPECT_EQ(region.GetMode(), Mode::kWritable);
    EXPECT_EQ(region.GetSize(), c.size);
    EXPECT_FALSE(region.GetGUID().is_empty());
    EXPECT_EQ(SectionSize(region), c.section);
  }
  PlatformSharedMemoryRegion unsafe =
      PlatformSharedMemoryRegion::Create(Mode::kUnsafe, 10);
  EXPECT_TRUE(unsafe.IsValid());
  EXPECT_EQ(unsafe.GetMode(), Mode::kUnsafe);
}

// Two regions of the same size must be distinct sections: a write through the first view does not
// appear in the second, which is still zero-filled.
TEST_F(PlatformSharedMemoryRegionTest, EachRegionHasItsOwnSection) {
  auto first = PlatformSharedMemoryRegion::Create(Mode::kWritable, 100);
  auto second = PlatformSharedMemoryRegion::Create(Mode::kWritable, 100);
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  EXPECT_NE(first.GetGUID(), second.GetGUID());
  auto* a = static_cast<char*>(win32::MapViewOfFile(
      first.GetPlatformHandle(), win32::FILE_MAP_WRITE, 0, 0, 100));
  auto* b = static_cast<char*>(win32::MapViewOfFile(
      second.GetPlatformHandle(), win32::FILE_MAP_WRITE, 0, 0, 100));
  ASSERT_TRUE(a && b);
  a[0] = 'a';
  EXPECT_EQ(b[0], 0);
  win32::UnmapViewOfFile(a);
  win32::UnmapViewOfFile(b);
}

// Each case starts from no fault and checks that the returned region is the empty one, that the
// crash key holds the expected reason, and that no handle was left open on the failure path.
TEST_F(PlatformSharedMemoryRegionTest, FailuresLeaveTheirReasonInTheCrashKey) {
  const struct {
    size_t size;
    win32::DWORD injected;  // fault of CreateFileMappingW, 0 for none
    const char* reason;
  } cases[] = {
      {0, 0, "size-zero"},
      {0x7FFF0001, 0, "size-too-large"},
      {size_t{1} << 40, 0, "size-too-large"},
      {100, win32::ERROR_COMMITMENT_LIMIT, "create-file-mapping|1455"},
      {100, win32::ERROR_NOT_ENOUGH_MEMORY, "create-file-mapping|8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    win32::fault::ClearAll();
    if (c.injected) win32::fault::Inject("CreateFileMappingW", c.injected);
    const size_t handles = win32::OpenHandleCountForTesting();
    PlatformSharedMemoryRegion region =
        PlatformSharedMemoryRegion::Create(Mode::kWritable, c.size);
    EXPECT_FALSE(region.IsValid());
    EXPECT_EQ(region.GetSize(), 0u);
    EXPECT_TRUE(region.GetGUID().is_empty());
    EXPECT_EQ(debug::ReadCrashKeyValue(kFailureKey), c.reason);
    EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
  }
}

// Create hands back only the duplicate carrying kSectionAccess, without WRITE_DAC.
TEST_F(PlatformSharedMemoryRegionTest, TheHandleCannotChangeTheSecurity) {
  auto region = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(win32::HandleAccess(region.GetPlatformHandle()),
            0x20007u);  // READ_CONTROL and the map and query rights only
}

// The count shows one open handle per live region: replacing a region does not add one, and after
// the block everything, including the rebuilt region, is closed.
TEST_F(PlatformSharedMemoryRegionTest, OwnsItsHandleUntilPassedOn) {
  const size_t handles = win32::OpenHandleCountForTesting();
  {
    auto region = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
    EXPECT_EQ(win32::OpenHandleCountForTesting(), handles + 1);
    // Assigning over a region closes its handle.
    region = PlatformSharedMemoryRegion::Create(Mode::kUnsafe, 20);
    EXPECT_EQ(win32::OpenHandleCountForTesting(), handles + 1);
    EXPECT_EQ(region.GetSize(), 20u);

    const UnguessableToken guid = region.GetGUID();
    // Passing the handle leaves the region invalid, but the handle and saved identifier are enough
    // to rebuild an equivalent region.
    win::ScopedHandle handle = region.PassPlatformHandle();
    EXPECT_TRUE(handle.IsValid());
    EXPECT_FALSE(region.IsValid());

    PlatformSharedMemoryRegion rebuilt(std::move(handle), Mode::kUnsafe, 20,
                                       guid);
    EXPECT_TRUE(rebuilt.IsValid());
    EXPECT_EQ(rebuilt.GetGUID(), guid);
  }
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
}

TEST_F(PlatformSharedMemoryRegionTest, ConversionsChangeModeAndRights) {
  auto region = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
  ASSERT_TRUE(region.ConvertToReadOnly());
  EXPECT_EQ(region.GetMode(), Mode::kReadOnly);
  // After conversion the handle refuses a write view but still allows a read view.
  EXPECT_EQ(win32::MapViewOfFile(region.GetPlatformHandle(),
                                 win32::FILE_MAP_WRITE, 0, 0, 0),
            nullptr);
  void* view = win32::MapViewOfFile(region.GetPlatformHandle(),
                                    win32::FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  win32::UnmapViewOfFile(view);

  auto unsafe = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
  unsafe.ConvertToUnsafe();
  EXPECT_EQ(unsafe.GetMode(), Mode::kUnsafe);
  // After ConvertToUnsafe, duplicating is allowed, where for the writable region it would stop the
  // process.
  EXPECT_TRUE(unsafe.Duplicate().IsValid());

  // The empty region converts to nothing.
  PlatformSharedMemoryRegion empty;
  EXPECT_FALSE(empty.ConvertToReadOnly());
  EXPECT_FALSE(empty.Duplicate().IsValid());
}

TEST_F(PlatformSharedMemoryRegionTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(PlatformSharedMemoryRegion::Create(Mode::kReadOnly, 10), "");
  // A writable region has one holder, so that making it read-only is final.
  auto writable = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
  // Duplicating a writable region would give it a second holder, so the CHECK fires.
  EXPECT_DEATH(writable.Duplicate(), "");
  auto read_only = PlatformSharedMemoryRegion::Create(Mode::kWritable, 10);
  ASSERT_TRUE(read_only.ConvertToReadOnly());
  // Both conversions require a writable region, so a region already read-only stops the process on
  // either.
  EXPECT_DEATH(read_only.ConvertToReadOnly(), "");
  EXPECT_DEATH(read_only.ConvertToUnsafe(), "");
}

}  // namespace
}  // namespace base
