// Drives and volumes. Every drive letter is a volume of its own: C: and Z:
// (the host's "/") always exist, any other letter X exists when the machine
// has its folder (<root>/drive_x, made by ConfigureDriveForTesting). What a
// drive reports (type, label, serial, file system, sizes, the storage
// device's properties) comes from its configuration, which tests set per
// letter and every process of the machine reads.
#ifndef WIN32_KERNEL32_VOLUMES_H_
#define WIN32_KERNEL32_VOLUMES_H_

#include <string>

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
inline constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x00000080;

// Bit n is drive 'A' + n.
DWORD GetLogicalDrives();
// |root| is "X:\" (or "X:"); null means the current directory's drive.
UINT GetDriveTypeW(LPCWSTR root);
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name,
                           DWORD volume_name_size, DWORD* serial_number,
                           DWORD* max_component_length,
                           DWORD* file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size);
// |directory| is any existing folder of the drive.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* free_to_caller,
                         ULARGE_INTEGER* total_bytes,
                         ULARGE_INTEGER* total_free_bytes);
// The root ("X:\") of the volume that holds |path|.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buffer, DWORD size);

// ---- Device queries on a volume handle (CreateFileW of "\\.\X:")
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;

enum STORAGE_PROPERTY_ID {
  StorageDeviceProperty = 0,
  StorageAccessAlignmentProperty = 6,
  StorageDeviceSeekPenaltyProperty = 7,
};
enum STORAGE_QUERY_TYPE {
  PropertyStandardQuery = 0,
  PropertyExistsQuery = 1,
};
struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
inline constexpr DWORD BusTypeSata = 11;
inline constexpr DWORD BusTypeUsb = 7;
inline constexpr DWORD BusTypeNvme = 17;
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
struct STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD BytesPerCacheLine;
  DWORD BytesOffsetForCacheAlignment;
  DWORD BytesPerLogicalSector;
  DWORD BytesPerPhysicalSector;
  DWORD BytesOffsetForSectorAlignment;
};
struct DEVICE_SEEK_PENALTY_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN IncursSeekPenalty;
};
struct PARTITION_INFORMATION_EX {
  DWORD PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  BYTE Layout[112];  // the MBR or GPT details; zero here
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);

// The logical sector size every drive reports: the unit of unbuffered I/O
// (FILE_FLAG_NO_BUFFERING) on its files. The physical sector size is the
// drive's configuration (VolumeConfig::bytes_per_sector).
inline constexpr DWORD kLogicalSectorSize = 512;

// Only the storage queries above on a volume handle; a property whose
// answer does not fit fails with ERROR_INSUFFICIENT_BUFFER, any other code
// with ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer,
                     DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     DWORD* bytes_returned, OVERLAPPED* overlapped);

// ---- Configuration
struct VolumeConfig {
  UINT drive_type = DRIVE_FIXED;
  std::u16string label;
  DWORD serial_number = 0;  // 0: derived from the letter
  std::u16string file_system = u"NTFS";
  DWORD file_system_flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                            FILE_PERSISTENT_ACLS | FILE_SUPPORTS_REPARSE_POINTS;
  DWORD max_component_length = 255;
  // 0: the host file system's figures for the drive's folder.
  ULONGLONG total_bytes = 0;
  ULONGLONG free_bytes = 0;
  bool seek_penalty = false;
  bool removable = false;
  DWORD bus_type = BusTypeNvme;
  DWORD bytes_per_sector = 4096;
  LONGLONG partition_length = 0;  // 0: total_bytes
};

// Whether drive |letter| exists on this machine.
bool DriveExists(char16_t letter);
// What drive |letter| reports (its configuration, or the defaults).
VolumeConfig DriveConfig(char16_t letter);
// The serial number drive |letter| reports.
DWORD VolumeSerialNumberOf(char16_t letter);

// Makes drive |letter| exist (for letters other than C and Z, its folder is
// created) and stores |config| for every process of the machine.
bool ConfigureDriveForTesting(char16_t letter, const VolumeConfig& config);

}  // namespace win32

#endif  // WIN32_KERNEL32_VOLUMES_H_
