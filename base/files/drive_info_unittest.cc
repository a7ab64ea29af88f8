/*
 * Tests GetDriveInfo against drives of the test machine. The first test covers a configured USB
 * drive E:, drive C:, an unknown drive Q: and an empty path. The second test makes each of the
 * four DeviceIoControl calls fail in turn and checks that only the matching fields go empty.
 * TearDown clears every injected fault, so no failure carries over into later tests.
 */
#include "base/files/drive_info.h"

#include <optional>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/kernel32/volumes.h"

namespace base {
namespace {

class DriveInfoTest : public win32::test::MachineTest {
 protected:
  void TearDown() override { win32::fault::ClearAll(); }
};

TEST_F(DriveInfoTest, ReportsTheDeviceOfThePathsDrive) {
  win32::VolumeConfig usb;
  usb.drive_type = win32::DRIVE_REMOVABLE;
  usb.seek_penalty = true;
  usb.removable = true;
  usb.bus_type = win32::BusTypeUsb;
  usb.bytes_per_sector = 512;
  // 16 << 30 bytes is 16 GiB, or 17179869184 bytes.
  usb.partition_length = 16LL << 30;
  ASSERT_TRUE(win32::ConfigureDriveForTesting(u'E', usb));

  std::optional<DriveInfo> info =
      GetDriveInfo(FilePath(u"E:\\some\\file.bin"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->has_seek_penalty, true);
  EXPECT_EQ(info->is_removable, true);
  EXPECT_EQ(info->is_usb, true);
  EXPECT_EQ(info->bytes_per_sector, 512u);
  EXPECT_EQ(info->size_bytes, 16LL << 30);

  // C: is not configured in this test, so these expectations describe the machine's default drive.
  info = GetDriveInfo(FilePath(u"C:\\Windows"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->has_seek_penalty, false);
  EXPECT_EQ(info->is_removable, false);
  EXPECT_EQ(info->is_usb, false);
  EXPECT_EQ(info->bytes_per_sector, 4096u);
  ASSERT_TRUE(info->size_bytes.has_value());
  EXPECT_GT(*info->size_bytes, 0);

  // An unknown drive cannot be opened, and that is the only case that yields no result at all.
  EXPECT_FALSE(GetDriveInfo(FilePath(u"Q:\\nothing")).has_value());
  // The empty path trips the CHECK on the path's components.
  EXPECT_DEATH(GetDriveInfo(FilePath()), "");
}

TEST_F(DriveInfoTest, AFailedQueryLeavesOnlyItsFieldEmpty) {
  // The queries run seek penalty, device, alignment, partition.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    // Clears the fault from the previous round, so exactly one call fails in each pass.
    win32::fault::ClearAll();
    // The fault hits the call at position failing. Position 2 is the device query, which is why
    // is_usb and is_removable go empty together.
    win32::fault::Inject("DeviceIoControl", win32::ERROR_INVALID_FUNCTION,
                         std::u16string_view(), failing);
    std::optional<DriveInfo> info = GetDriveInfo(FilePath(u"C:\\"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->has_seek_penalty.has_value(), failing != 1);
    EXPECT_EQ(info->is_usb.has_value(), failing != 2);
    EXPECT_EQ(info->is_removable.has_value(), failing != 2);
    EXPECT_EQ(info->bytes_per_sector.has_value(), failing != 3);
    EXPECT_EQ(info->size_bytes.has_value(), failing != 4);
  }
}

}  // namespace
}  // namespace base
