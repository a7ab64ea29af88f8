/*
 * Tests the emulated drive and volume queries: the drives the machine starts with, a drive added
 * through ConfigureDriveForTesting, and what the volume-information, free-space, volume-path and
 * storage IOCTL calls report for a configured drive. A configured drive's figures come back from
 * the queries, while an unconfigured letter fails. GetDiskFreeSpaceExW on an unconfigured path
 * falls back to the host's figures.
 */
#include "win32/kernel32/volumes.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

using VolumesTest = test::MachineTest;

TEST_F(VolumesTest, DrivesAndTheirConfiguration) {
  // Bit n stands for drive letter 'A' + n, so C is bit 2 and Z is bit 25.
  const DWORD c_and_z = (1u << 2) | (1u << 25);
  EXPECT_EQ(GetLogicalDrives(), c_and_z);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  // R has not been configured yet, so it has no root directory.
  EXPECT_EQ(GetDriveTypeW(u"R:\\"), DRIVE_NO_ROOT_DIR);

  VolumeConfig config;
  config.drive_type = DRIVE_REMOVABLE;
  config.label = u"STICK";
  config.serial_number = 0xCAFE0001;
  config.file_system = u"FAT32";
  // 8 GiB total and 1 GiB free (8 << 30 and 1 << 30 bytes), read back at the GetDiskFreeSpaceExW
  // checks below.
  config.total_bytes = 8ull << 30;
  config.free_bytes = 1ull << 30;
  ASSERT_TRUE(ConfigureDriveForTesting(u'r', config));
  // R is 'R' - 'A' = 17, so configuring it adds bit 17 to the mask.
  EXPECT_EQ(GetLogicalDrives(), c_and_z | (1u << 17));
  // The root is accepted without its trailing backslash.
  EXPECT_EQ(GetDriveTypeW(u"R:"), DRIVE_REMOVABLE);

  char16_t label[32];
  char16_t file_system[32];
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"R:\\", label, 32, &serial, nullptr,
                                    nullptr, file_system, 32));
  EXPECT_EQ(std::u16string(label), u"STICK");
  EXPECT_EQ(std::u16string(file_system), u"FAT32");
  EXPECT_EQ(serial, 0xCAFE0001u);
  // Q was never configured, so the call fails and sets ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", nullptr, 0, nullptr, nullptr,
                                     nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  ULARGE_INTEGER available;
  ULARGE_INTEGER total;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"R:\\", &available, &total, nullptr));
  EXPECT_EQ(total.QuadPart, 8ull << 30);
  EXPECT_EQ(available.QuadPart, 1ull << 30);
  // The host's figures where nothing is configured.
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Windows", &available, &total, nullptr));
  EXPECT_GT(total.QuadPart, 0u);

  char16_t root[8];
  // A lower-case drive letter in a deeper path still gives the upper-case root; the 8-character
  // buffer holds "R:\" and its terminator.
  ASSERT_TRUE(GetVolumePathNameW(u"r:\\a\\b.txt", root, 8));
  EXPECT_EQ(std::u16string(root), u"R:\\");
}

TEST_F(VolumesTest, StorageQueriesOnAVolumeHandle) {
  VolumeConfig config;
  config.seek_penalty = true;
  config.bus_type = BusTypeUsb;
  config.removable = true;
  config.bytes_per_sector = 512;
  config.partition_length = 123456789;
  // Reconfigures C, which then answers the storage queries below with these values.
  ASSERT_TRUE(ConfigureDriveForTesting(u'C', config));
  HANDLE volume =
      CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);

  STORAGE_PROPERTY_QUERY query{
      StorageDeviceSeekPenaltyProperty, PropertyStandardQuery, {0}};
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                              sizeof(query), &penalty, sizeof(penalty),
                              &returned, nullptr));
  // 12 is the size of the seek-penalty descriptor, the whole of what was asked for.
  EXPECT_EQ(returned, 12u);
  EXPECT_TRUE(penalty.IncursSeekPenalty);

  query.PropertyId = StorageDeviceProperty;
  STORAGE_DEVICE_DESCRIPTOR device{};
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                              sizeof(query), &device, sizeof(device), &returned,
                              nullptr));
  EXPECT_EQ(device.BusType, BusTypeUsb);
  EXPECT_EQ(device.RemovableMedia, 1);

  query.PropertyId = StorageAccessAlignmentProperty;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
  // An 8-byte output buffer is too small for the alignment descriptor, so the query fails; the
  // full-size query right after succeeds.
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                               sizeof(query), &alignment, 8, &returned,
                               nullptr));
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                              sizeof(query), &alignment, sizeof(alignment),
                              &returned, nullptr));
  EXPECT_EQ(alignment.BytesPerPhysicalSector, 512u);

  PARTITION_INFORMATION_EX partition{};
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr,
                              0, &partition, sizeof(partition), &returned,
                              nullptr));
  // 144 bytes, the size of the partition structure, is written back.
  EXPECT_EQ(returned, 144u);
  EXPECT_EQ(partition.PartitionLength.QuadPart, 123456789);
  CloseHandle(volume);

  // Opening an unconfigured drive as a volume gives no handle.
  EXPECT_EQ(CreateFileW(u"\\\\.\\Q:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace win32
